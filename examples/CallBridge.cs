// Runs varlow-a3-bridge once, as a desktop application does, and decides what to do next.
//
//     CallBridge.exe BRIDGE < operation.json
//
// BRIDGE is the path of the bridge (varlow-a3-bridge.exe on Windows). The Operation is read as
// JSON from standard input (its member names in lower case, as the bridge documents them). One
// JSON line is printed: {"next": STEP, "response": RESPONSE}, where RESPONSE is the bridge's
// Response line (null when it gave no valid line) and STEP one of those of NextStep() below,
// the same as the Python caller's (call_bridge.py).
//
// Bridge.Call() and Bridge.NextStep() are what an application needs; the rest is the command
// line. One file, C# 7.3, for .NET Framework 4.6.2 and later and .NET 6 and later; the JSON is
// DataContractJsonSerializer's, which both have. Built and run here with Mono, whose compiler
// stops at C# 7.2 (the file keeps to it):
//
//     mcs -langversion:7.2 -r:System.Runtime.Serialization -out:CallBridge.exe CallBridge.cs
//     mono CallBridge.exe build/varlow-a3-bridge < operation.json
//
// With .NET 6 or later put it in a console project (it needs no package).

using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Runtime.Serialization;
using System.Runtime.Serialization.Json;
using System.Text;
using System.Text.RegularExpressions;
using System.Threading;

namespace Varlow.Examples
{
    // What the bridge is asked to do. Members left null are left out.
    [DataContract]
    public sealed class Operation
    {
        [DataMember(Name = "mode", Order = 0, EmitDefaultValue = false)] public string Mode;
        [DataMember(Name = "url", Order = 1, EmitDefaultValue = false)] public string Url;
        [DataMember(Name = "method", Order = 2, EmitDefaultValue = false)] public string Method;
        [DataMember(Name = "body", Order = 3, EmitDefaultValue = false)] public string Body;
        [DataMember(Name = "certificate_thumbprint", Order = 4, EmitDefaultValue = false)]
        public string CertificateThumbprint;
        [DataMember(Name = "pin", Order = 5, EmitDefaultValue = false)] public string Pin;
        [DataMember(Name = "content_type", Order = 6, EmitDefaultValue = false)]
        public string ContentType;
        [DataMember(Name = "soap_action", Order = 7, EmitDefaultValue = false)]
        public string SoapAction;
        [DataMember(Name = "headers", Order = 8, EmitDefaultValue = false)]
        public Dictionary<string, string> Headers;
        [DataMember(Name = "timeout_seconds", Order = 9, EmitDefaultValue = false)]
        public int? TimeoutSeconds;
    }

    // The bridge's answer. A member the bridge left out is null: it was false, 0 or empty, or
    // the bridge is older than the member (code, request_sent, client_certificate).
    [DataContract]
    public sealed class Response
    {
        [DataMember(Name = "ok")] public bool? Ok;
        [DataMember(Name = "stage")] public string Stage;
        [DataMember(Name = "error")] public string Error;
        [DataMember(Name = "code")] public string Code;
        [DataMember(Name = "request_sent")] public string RequestSent;
        [DataMember(Name = "status_code")] public long? StatusCode;
        [DataMember(Name = "content_type")] public string ContentType;
        [DataMember(Name = "body")] public string Body;
        [DataMember(Name = "body_base64")] public string BodyBase64;
        [DataMember(Name = "elapsed_ms")] public long? ElapsedMs;
        [DataMember(Name = "tls_version")] public string TlsVersion;
        [DataMember(Name = "client_certificate")] public string ClientCertificate;
        [DataMember(Name = "matched_private_key")] public bool? MatchedPrivateKey;

        // The line as the bridge printed it.
        [IgnoreDataMember] public string Line;
    }

    public static class Bridge
    {
        // The bridge's run ends at the request's time limit plus 35 s. A token signature that
        // stops answering is given 25 s from its start, so one begun just before that deadline
        // holds the answer up to 25 s past it; the rest of the margin covers a slow or busy
        // machine.
        const int BridgeExtraSeconds = 35;
        const int MarginSeconds = 30;
        // A Response holds at most the server's body, escaped; a longer line is not a Response.
        const int MaxLineBytes = 256 * 1024 * 1024;

        // The preflight's fixed text when the server asked for our certificate and the bridge
        // withheld it; a bridge older than Code gives it none.
        const string CertificateNotSent =
            "Certificado do cliente nao enviado ao servidor; nenhum XML enviado";

        static readonly string[] OperationStages = {"input", "input_utf8", "xml_encoding", "pin",
                                                    "url"};
        static readonly string[] TokenStages = {"module", "open_module", "certificates",
                                                "certificate", "private_key"};
        // The codes by what the user has to look at.
        static readonly string[] PinCodes = {"pin_incorrect", "pin_locked", "pin_expired",
                                             "pin_invalid"};
        static readonly string[] TokenCodes = {
            "module_unusable", "reader_absent", "token_absent", "tokens_several", "token_removed",
            "key_not_found", "keys_ambiguous", "key_mismatch", "key_needs_pin_per_signature",
            "certificate_unsupported", "token_signature_failed", "token_timeout", "token_error"};
        static readonly string[] CertificateCodes = {"client_certificate_withheld",
                                                     "client_certificate_refused"};
        static readonly string[] ServerCodes = {"tls_refused", "server_untrusted",
                                                "server_name_mismatch", "renegotiation_refused"};

        static readonly Regex SoapFault = new Regex(@"<(?:[A-Za-z_][\w.-]*:)?Fault[\s/>]");
        static readonly UTF8Encoding Utf8NoBom = new UTF8Encoding(false);

        static DataContractJsonSerializer Serializer(Type type)
        {
            return new DataContractJsonSerializer(type, new DataContractJsonSerializerSettings
            {
                UseSimpleDictionaryFormat = true,  // headers as a JSON object
            });
        }

        // timeout_seconds as the bridge applies it: below 10 becomes 60, above 150 becomes 150.
        public static int RequestSeconds(Operation operation)
        {
            int seconds = operation.TimeoutSeconds ?? 0;
            return seconds < 10 ? 60 : Math.Min(seconds, 150);
        }

        // The Operation as the bridge reads it: UTF-8 bytes, no byte order mark.
        public static byte[] OperationBytes(Operation operation)
        {
            using (var buffer = new MemoryStream())
            {
                using (var writer = JsonReaderWriterFactory.CreateJsonWriter(
                           buffer, Utf8NoBom, /*ownsStream=*/false))
                {
                    Serializer(typeof(Operation)).WriteObject(writer, operation);
                }
                return buffer.ToArray();
            }
        }

        // Runs the bridge on `operation` and returns its Response, or null when the process
        // printed no line that is a JSON object (it crashed, was killed, or ran out of the time
        // it is given).
        public static Response Call(string bridgePath, Operation operation)
        {
            byte[] data = OperationBytes(operation);
            int limitMs = (RequestSeconds(operation) + BridgeExtraSeconds + MarginSeconds) * 1000;
            var start = new ProcessStartInfo(bridgePath)
            {
                UseShellExecute = false,
                CreateNoWindow = true,  // CREATE_NO_WINDOW: no console window for a GUI program
                RedirectStandardInput = true,
                RedirectStandardOutput = true,
                RedirectStandardError = true,
            };
            var watch = Stopwatch.StartNew();
            byte[] line;
            using (Process process = StartWithoutByteOrderMark(start))
            {
                process.ErrorDataReceived += (sender, e) => { };  // drained, not needed
                process.BeginErrorReadLine();
                Stream output = process.StandardOutput.BaseStream;
                byte[] read = null;
                var reader = new Thread(() => read = ReadLine(output)) { IsBackground = true };
                reader.Start();
                try
                {
                    // The bytes themselves, to the pipe itself: no writer's encoding between.
                    Stream input = process.StandardInput.BaseStream;
                    input.Write(data, 0, data.Length);
                    input.Flush();
                }
                catch (IOException)
                {
                    // It stopped reading (it refused the input, or ended); its line says why.
                }
                finally
                {
                    Array.Clear(data, 0, data.Length);  // the PIN's bytes
                    try
                    {
                        process.StandardInput.Close();  // the end of the Operation
                    }
                    catch (IOException)
                    {
                    }
                }
                // The time limit: a process that has not ended by then is ended, which closes
                // its output.
                if (!reader.Join(Remaining(limitMs, watch)))
                {
                    Kill(process);
                    reader.Join();
                }
                line = read;
                output.Close();  // nothing after the line is read
                if (!process.WaitForExit(Remaining(limitMs, watch))) Kill(process);
            }
            return Parse(line);
        }

        // .NET Framework's Process writes the preamble of Console.InputEncoding into the pipe as
        // it starts the program: a byte order mark when the console's input code page is 65001,
        // which the bridge refuses as invalid JSON. Writing to BaseStream comes too late for
        // that, so the encoding it takes is made one without a preamble for the start. .NET 6
        // and later take StandardInputEncoding instead (not in .NET Framework, so set by name).
        static Process StartWithoutByteOrderMark(ProcessStartInfo start)
        {
            var inputEncoding = typeof(ProcessStartInfo).GetProperty("StandardInputEncoding");
            if (inputEncoding != null)
            {
                inputEncoding.SetValue(start, Utf8NoBom);
                return Process.Start(start);
            }
            Encoding saved = null;
            try
            {
                if (Console.InputEncoding.GetPreamble().Length > 0)
                {
                    saved = Console.InputEncoding;
                    Console.InputEncoding = Utf8NoBom;
                }
            }
            catch (IOException)
            {
                // No console to set it on: a byte order mark, if any, makes the bridge answer
                // stage "input" ("JSON invalido"), with nothing presented to the token or sent.
                saved = null;
            }
            try
            {
                return Process.Start(start);
            }
            finally
            {
                if (saved != null) Console.InputEncoding = saved;
            }
        }

        static int Remaining(int limitMs, Stopwatch watch)
        {
            return (int)Math.Max(0, limitMs - watch.ElapsedMilliseconds);
        }

        static void Kill(Process process)
        {
            try
            {
                process.Kill();
            }
            catch (InvalidOperationException)
            {
                // It has just ended.
            }
            process.WaitForExit();
        }

        // The bytes before the first line feed (or the end), at most MaxLineBytes of them.
        static byte[] ReadLine(Stream stream)
        {
            var line = new MemoryStream();
            var chunk = new byte[1 << 16];
            try
            {
                while (line.Length <= MaxLineBytes)
                {
                    int n = stream.Read(chunk, 0, chunk.Length);
                    if (n <= 0) break;
                    int end = Array.IndexOf(chunk, (byte)'\n', 0, n);
                    if (end >= 0)
                    {
                        line.Write(chunk, 0, end);
                        break;
                    }
                    line.Write(chunk, 0, n);
                }
            }
            catch (IOException)
            {
                // Closed under the reader at the time limit.
            }
            catch (ObjectDisposedException)
            {
            }
            return line.ToArray();
        }

        // The Response a line holds, or null when it is not a JSON object in UTF-8.
        static Response Parse(byte[] line)
        {
            if (line == null || line.Length == 0 || line[0] != (byte)'{') return null;
            string text;
            try
            {
                text = new UTF8Encoding(false, /*throwOnInvalidBytes=*/true).GetString(line);
            }
            catch (DecoderFallbackException)
            {
                return null;
            }
            try
            {
                using (var stream = new MemoryStream(line))
                {
                    var response = (Response)Serializer(typeof(Response)).ReadObject(stream);
                    if (response == null) return null;
                    response.Line = text;
                    return response;
                }
            }
            catch (SerializationException)
            {
                return null;
            }
            catch (System.Xml.XmlException)
            {
                return null;
            }
        }

        // Whether the request may change the server's state: a fiscal POST. A fiscal GET or
        // HEAD, like a test run, only asks.
        public static bool SubmitsDocument(Operation operation)
        {
            return operation.Mode == "fiscal" && operation.Method == "POST";
        }

        // What the application does with the outcome of Call():
        //   use_answer                     the server answered with a 2xx or 3xx and no SOAP Fault
        //   read_server_answer             the server answered with a 4xx or 5xx or a SOAP Fault
        //   check_address                  a fiscal POST was answered with a 3xx: the document
        //                                  was not taken at that address
        //   query_status_before_resending  a fiscal POST may have reached the server
        //   fix_operation                  the Operation was refused before the token was
        //                                  touched, or one of its headers cannot be sent
        //   check_pin                      the token refused the PIN (wrong, locked, expired, not
        //                                  acceptable); never try it again by itself
        //   check_token                    the module, the reader, the token, the certificate or
        //                                  the key
        //   check_certificate              the server asked for a client certificate and ours
        //                                  did not fit what it named (so it was withheld), or it
        //                                  refused ours
        //   check_server                   the server is not the one the URL names, is not
        //                                  trusted, speaks no TLS version, suite or group in
        //                                  common with us, or asked to renegotiate a second time
        //   retry_later                    the server or the network failed and nothing was
        //                                  submitted
        //   report_failure                 the bridge failed inside (stage "internal")
        //   failed                         no valid Response for a request that submits nothing
        // It reads Stage, Code, RequestSent and ClientCertificate, never the Error text (the
        // system's on Windows, in the user's language) but for one fixed text.
        public static string NextStep(Operation operation, Response response)
        {
            bool submits = SubmitsDocument(operation);
            if (response == null)
            {
                // No Response: whether the document left is unknown.
                return submits ? "query_status_before_resending" : "failed";
            }
            if (response.Ok == true)
            {
                // The bridge did its job; the answer is the server's. But when the server asked
                // for a certificate and the bridge withheld ours (it did not fit what the server
                // named), a test run proved nothing and a refusal is about the certificate:
                // sending again changes nothing. A document the server answered keeps its answer.
                long status = response.StatusCode ?? 0;
                if (response.ClientCertificate == "withheld" && (status >= 400 || !submits))
                    return "check_certificate";
                if (submits && status >= 300 && status < 400) return "check_address";
                bool fault = SoapFault.IsMatch(response.Body ?? "");
                return status >= 400 || fault ? "read_server_answer" : "use_answer";
            }
            string stage = response.Stage ?? "";
            string code = response.Code ?? "";
            if (Array.IndexOf(OperationStages, stage) >= 0 || code == "request_header_invalid")
                return "fix_operation";
            // A document that may have left is asked about before anything else. Only "none"
            // says that not a byte of the request was written, so that sending it again cannot
            // make a second one; an older bridge says nothing.
            if (stage == "fiscal_uncertain" && submits && response.RequestSent != "none")
                return "query_status_before_resending";
            if (Array.IndexOf(PinCodes, code) >= 0) return "check_pin";
            if (Array.IndexOf(TokenCodes, code) >= 0 || Array.IndexOf(TokenStages, stage) >= 0)
                return "check_token";
            // The preflight's fixed text is matched too, for a bridge that gives it no code.
            if (Array.IndexOf(CertificateCodes, code) >= 0 || response.Error == CertificateNotSent)
                return "check_certificate";  // nothing was submitted
            if (Array.IndexOf(ServerCodes, code) >= 0) return "check_server";
            if (stage == "tls_preflight" || stage == "tls_probe" || stage == "fiscal_uncertain")
                return "retry_later";
            return "report_failure";  // "internal", or a stage this program does not know
        }
    }

    static class Program
    {
        static int Main(string[] args)
        {
            if (args.Length != 1)
            {
                Console.Error.WriteLine("usage: CallBridge.exe BRIDGE < operation.json");
                return 2;
            }
            Operation operation;
            using (Stream stdin = Console.OpenStandardInput())
            {
                operation = (Operation)new DataContractJsonSerializer(
                    typeof(Operation), new DataContractJsonSerializerSettings
                    {
                        UseSimpleDictionaryFormat = true,
                    }).ReadObject(stdin);
            }
            Response response = Bridge.Call(args[0], operation);
            string line = "{\"next\":\"" + Bridge.NextStep(operation, response) +
                          "\",\"response\":" + (response == null ? "null" : response.Line) + "}\n";
            byte[] bytes = new UTF8Encoding(false).GetBytes(line);
            using (Stream stdout = Console.OpenStandardOutput())
            {
                stdout.Write(bytes, 0, bytes.Length);
            }
            return 0;
        }
    }
}
