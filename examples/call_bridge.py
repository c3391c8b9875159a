#!/usr/bin/env python3
"""Runs varlow-a3-bridge once, as a desktop application does, and decides what to do next.

    python3 examples/call_bridge.py BRIDGE < operation.json

BRIDGE is the path of the bridge (varlow-a3-bridge.exe on Windows). The Operation is read as JSON
from standard input. One JSON line is printed: {"next": STEP, "response": RESPONSE}, where
RESPONSE is the bridge's Response (null when it gave no valid line) and STEP one of:

    use_answer                     the server answered with a 2xx or 3xx and no SOAP Fault
    read_server_answer             the server answered with a 4xx or 5xx or a SOAP Fault
    check_address                  a fiscal POST was answered with a 3xx: the document was not
                                   taken at that address
    query_status_before_resending  a fiscal POST may have reached the server
    fix_operation                  the Operation was refused before the token was touched, or
                                   one of its headers cannot be sent
    check_pin                      the token refused the PIN (wrong, locked, expired, not
                                   acceptable); never try it again by itself
    check_token                    the module, the reader, the token, the certificate or the key
    check_certificate              the server asked for a client certificate and ours did not
                                   fit what it named (so it was withheld), or it refused ours
    check_server                   the server is not the one the URL names, is not trusted,
                                   speaks no TLS version, suite or group in common with us, or
                                   asked to renegotiate a second time
    retry_later                    the server or the network failed and nothing was submitted
    report_failure                 the bridge failed inside (stage "internal")
    failed                         no valid Response for a request that submits nothing

The decision reads `stage`, `code`, `request_sent` and `client_certificate`, never the `error`
text (the system's on Windows, in the user's language) but for one fixed text. A bridge older
than those members leaves them out, and then `stage` alone decides, as safely as it can.

The functions call_bridge() and next_step() are what an application needs; the rest is the
command line. Python 3.8 or later, standard library only.
"""

import json
import re
import subprocess
import sys
import threading

# The bridge's run ends at the request's time limit plus 35 s. A token signature that stops
# answering is given 25 s from its start, so one begun just before that deadline holds the answer
# up to 25 s past it; the rest of the margin covers a slow or busy machine.
BRIDGE_EXTRA_SECONDS = 35
MARGIN_SECONDS = 30
# A Response holds at most the server's body, escaped; a longer line is not a Response.
MAX_LINE_BYTES = 256 * 1024 * 1024

SOAP_FAULT = re.compile(r"<(?:[A-Za-z_][\w.-]*:)?Fault[\s/>]")
# The preflight's fixed text when the server asked for our certificate and the bridge withheld
# it; a bridge older than `code` gives it none.
CERTIFICATE_NOT_SENT = "Certificado do cliente nao enviado ao servidor; nenhum XML enviado"

# The codes by what the user has to look at.
PIN_CODES = {"pin_incorrect", "pin_locked", "pin_expired", "pin_invalid"}
TOKEN_CODES = {"module_unusable", "reader_absent", "token_absent", "tokens_several",
               "token_removed", "key_not_found", "keys_ambiguous", "key_mismatch",
               "key_needs_pin_per_signature", "certificate_unsupported",
               "token_signature_failed", "token_timeout", "token_error"}
CERTIFICATE_CODES = {"client_certificate_withheld", "client_certificate_refused"}
SERVER_CODES = {"tls_refused", "server_untrusted", "server_name_mismatch",
                "renegotiation_refused"}


def member(operation, key, default=None):
    """The Operation's member `key`; the bridge matches names without regard to letter case."""
    for name, value in operation.items():
        if name.lower() == key:
            return value
    return default


def request_seconds(operation):
    """timeout_seconds as the bridge applies it: below 10 becomes 60, above 150 becomes 150."""
    seconds = member(operation, "timeout_seconds", 0)
    if not isinstance(seconds, int) or seconds < 10:
        return 60
    return min(seconds, 150)


def call_bridge(bridge, operation):
    """Runs the bridge on `operation` (a dict) and returns its Response as a dict, or None when
    the process printed no line that is a JSON object (it crashed, was killed, or ran out of the
    time it is given)."""
    data = json.dumps(operation, ensure_ascii=False).encode("utf-8")  # UTF-8, no BOM
    limit = request_seconds(operation) + BRIDGE_EXTRA_SECONDS + MARGIN_SECONDS
    # On Windows a console program started from a GUI program would open a console window.
    flags = subprocess.CREATE_NO_WINDOW if sys.platform == "win32" else 0
    process = subprocess.Popen([bridge], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, bufsize=0, creationflags=flags)
    # The time limit: a process that has not ended by then is ended, which closes its output.
    watchdog = threading.Timer(limit, process.kill)
    watchdog.start()
    try:
        try:
            view = memoryview(data)
            while view:
                view = view[process.stdin.write(view):]
        except OSError:
            pass  # it stopped reading (it refused the input, or ended); its line says why
        finally:
            try:
                process.stdin.close()  # the end of the Operation
            except OSError:
                pass
        line = read_line(process.stdout)
        process.stdout.close()  # nothing after the line is read
        process.wait()
    finally:
        watchdog.cancel()
        if process.poll() is None:
            process.kill()
            process.wait()
    try:
        response = json.loads(line.decode("utf-8"))
    except ValueError:  # invalid UTF-8 or JSON, or an empty line
        return None
    return response if isinstance(response, dict) else None


def read_line(stream):
    """The bytes before the first line feed (or the end), at most MAX_LINE_BYTES of them."""
    chunks = []
    size = 0
    while size <= MAX_LINE_BYTES:
        chunk = stream.read(1 << 16)
        if not chunk:
            break
        end = chunk.find(b"\n")
        if end >= 0:
            chunks.append(chunk[:end])
            break
        chunks.append(chunk)
        size += len(chunk)
    return b"".join(chunks)


def submits_document(operation):
    """Whether the request may change the server's state: a fiscal POST. A fiscal GET or HEAD,
    like a test run, only asks."""
    mode = member(operation, "mode", "")
    return mode == "fiscal" and member(operation, "method", "") == "POST"


def next_step(operation, response):
    """What the application does with the outcome of call_bridge()."""
    if response is None:
        # No Response: whether the document left is unknown.
        return "query_status_before_resending" if submits_document(operation) else "failed"
    if response.get("ok") is True:
        # The bridge did its job; the answer is the server's. But when the server asked for a
        # certificate and the bridge withheld ours (it did not fit what the server named), a test
        # run proved nothing and a refusal is about the certificate: sending again changes
        # nothing. A document the server answered keeps its answer.
        status = response.get("status_code", 0)
        if response.get("client_certificate") == "withheld" \
                and (status >= 400 or not submits_document(operation)):
            return "check_certificate"
        if submits_document(operation) and 300 <= status < 400:
            return "check_address"  # a redirect is not the document's answer
        fault = SOAP_FAULT.search(response.get("body", ""))
        return "read_server_answer" if status >= 400 or fault else "use_answer"
    stage = response.get("stage", "")
    code = response.get("code", "")
    if stage in ("input", "input_utf8", "xml_encoding", "pin", "url") \
            or code == "request_header_invalid":
        return "fix_operation"
    # A document that may have left is asked about before anything else. Only "none" says that
    # not a byte of the request was written, so that sending it again cannot make a second one;
    # an older bridge says nothing.
    if stage == "fiscal_uncertain" and submits_document(operation) \
            and response.get("request_sent") != "none":
        return "query_status_before_resending"
    if code in PIN_CODES:
        return "check_pin"
    if code in TOKEN_CODES \
            or stage in ("module", "open_module", "certificates", "certificate", "private_key"):
        return "check_token"
    # The preflight's fixed text is matched too, for a bridge that gives it no code.
    if code in CERTIFICATE_CODES or response.get("error") == CERTIFICATE_NOT_SENT:
        return "check_certificate"  # nothing was submitted
    if code in SERVER_CODES:
        return "check_server"
    if stage in ("tls_preflight", "tls_probe", "fiscal_uncertain"):
        return "retry_later"
    return "report_failure"  # "internal", or a stage this program does not know


def main():
    if len(sys.argv) != 2:
        print("usage: call_bridge.py BRIDGE < operation.json", file=sys.stderr)
        return 2
    operation = json.loads(sys.stdin.buffer.read().decode("utf-8"))
    response = call_bridge(sys.argv[1], operation)
    print(json.dumps({"next": next_step(operation, response), "response": response}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
