<#
.SYNOPSIS
Runs varlow-a3-bridge once, as a desktop application does, and decides what to do next.

.DESCRIPTION
    .\call-bridge.ps1 -Bridge 'C:\Program Files\Varlow\varlow-a3-bridge.exe' -Operation $operation

-Operation is a hashtable of the Operation's members (see docs/integration.md). The script
prints one JSON line: {"next": STEP, "response": RESPONSE}, where RESPONSE is the bridge's
Response line (null when it gave no valid line) and STEP is decided as the Python and C#
callers decide it (call_bridge.py, CallBridge.cs).

For Windows PowerShell 5.1 and PowerShell 7. It is not run by the project's tests: the build
machine has no PowerShell, so this file is checked only by reading it beside the two callers
that are run.

The Operation's bytes are UTF-8 without a byte order mark, written to the process's input
stream itself, never through the shell's pipeline (which re-encodes as $OutputEncoding says)
nor through StandardInput's text writer: Windows PowerShell runs on .NET Framework, whose
Process writes the preamble of [Console]::InputEncoding into the pipe as it starts the program,
a byte order mark when the console's input code page is 65001, and the bridge refuses that as
invalid JSON. So for the start the console's input encoding is set to one without a preamble,
and set back afterwards.

.EXAMPLE
    $operation = [ordered]@{
      mode = 'test'; url = 'https://nfe.example.gov.br/ws'; pin = $pin
      certificate_thumbprint = $thumbprint; timeout_seconds = 60
    }
    .\call-bridge.ps1 -Bridge .\varlow-a3-bridge.exe -Operation $operation
#>
param(
  [Parameter(Mandatory = $true)] [string] $Bridge,
  [Parameter(Mandatory = $true)] [System.Collections.IDictionary] $Operation
)
Set-StrictMode -Version 2.0
$ErrorActionPreference = 'Stop'
# The exceptions .NET raises under a method call reach PowerShell wrapped, so the catches below
# take any: each guards one call whose failure has one meaning.

# The bridge's run ends at the request's time limit plus 35 s. A token signature that stops
# answering is given 25 s from its start, so one begun just before that deadline holds the answer
# up to 25 s past it; the rest of the margin covers a slow or busy machine.
$BridgeExtraSeconds = 35
$MarginSeconds = 30
# The preflight's fixed text when the server asked for our certificate and the bridge withheld
# it; a bridge older than `code` gives it none.
$CertificateNotSent = 'Certificado do cliente nao enviado ao servidor; nenhum XML enviado'
$SoapFault = '<(?:[A-Za-z_][\w.-]*:)?Fault[\s/>]'
$OperationStages = @('input', 'input_utf8', 'xml_encoding', 'pin', 'url')
$TokenStages = @('module', 'open_module', 'certificates', 'certificate', 'private_key')
# The codes by what the user has to look at.
$PinCodes = @('pin_incorrect', 'pin_locked', 'pin_expired', 'pin_invalid')
$TokenCodes = @('module_unusable', 'reader_absent', 'token_absent', 'tokens_several',
  'token_removed', 'key_not_found', 'keys_ambiguous', 'key_mismatch',
  'key_needs_pin_per_signature', 'certificate_unsupported', 'token_signature_failed',
  'token_timeout', 'token_error')
$CertificateCodes = @('client_certificate_withheld', 'client_certificate_refused')
$ServerCodes = @('tls_refused', 'server_untrusted', 'server_name_mismatch', 'renegotiation_refused')

function Get-ResponseMember([object] $object, [string] $name) {
  # A member of the Response, or $null when the bridge left it out (false, 0 or empty, or a
  # bridge older than the member: code, request_sent, client_certificate).
  if ($null -eq $object) { return $null }
  $property = $object.PSObject.Properties[$name]
  if ($null -eq $property) { return $null }
  return $property.Value
}

function Get-RequestSeconds([System.Collections.IDictionary] $operation) {
  # timeout_seconds as the bridge applies it: below 10 becomes 60, above 150 becomes 150.
  $seconds = 0
  if ($operation.Contains('timeout_seconds')) { $seconds = [int] $operation['timeout_seconds'] }
  if ($seconds -lt 10) { return 60 }
  return [Math]::Min($seconds, 150)
}

function Invoke-Bridge([string] $bridge, [System.Collections.IDictionary] $operation) {
  # The Response as an object with its line in .Line, or $null when the process printed no line
  # that is a JSON object (it crashed, was killed, or ran out of the time it is given).
  $utf8 = [System.Text.UTF8Encoding]::new($false)
  $bytes = $utf8.GetBytes((ConvertTo-Json -InputObject $operation -Compress -Depth 4))
  $limitMs = ((Get-RequestSeconds $operation) + $BridgeExtraSeconds + $MarginSeconds) * 1000

  $start = [System.Diagnostics.ProcessStartInfo]::new($bridge)
  $start.UseShellExecute = $false
  $start.CreateNoWindow = $true          # CREATE_NO_WINDOW
  $start.RedirectStandardInput = $true
  $start.RedirectStandardOutput = $true
  $start.RedirectStandardError = $true
  $start.StandardOutputEncoding = $utf8
  $saved = $null
  if ($null -ne $start.GetType().GetProperty('StandardInputEncoding')) {
    $start.StandardInputEncoding = $utf8  # PowerShell 7 (.NET): no preamble
  } elseif ([Console]::InputEncoding.GetPreamble().Length -gt 0) {
    try {
      $saved = [Console]::InputEncoding
      [Console]::InputEncoding = $utf8   # Windows PowerShell 5.1 (.NET Framework)
    } catch {
      # No console: a byte order mark, if any, makes the bridge answer stage "input"
      # ("JSON invalido"), with nothing presented to the token or sent.
      $saved = $null
    }
  }
  try {
    $process = [System.Diagnostics.Process]::Start($start)
  } finally {
    if ($null -ne $saved) { [Console]::InputEncoding = $saved }
  }
  try {
    $output = $process.StandardOutput.ReadLineAsync()   # started before the write
    $errors = $process.StandardError.ReadToEndAsync()   # drained, not needed
    try {
      $process.StandardInput.BaseStream.Write($bytes, 0, $bytes.Length)
      $process.StandardInput.BaseStream.Flush()
    } catch {
      # It stopped reading (it refused the input, or ended); its line says why.
    } finally {
      [Array]::Clear($bytes, 0, $bytes.Length)          # the PIN's bytes
      try { $process.StandardInput.Close() } catch { }  # the end of the Operation
    }
    if (-not $output.Wait($limitMs)) {
      # The time limit: a process that has not ended by then is ended.
      try { $process.Kill() } catch { }  # it has just ended
      $process.WaitForExit()
      return $null
    }
    $line = $output.Result
    if (-not $process.WaitForExit($limitMs)) {
      try { $process.Kill() } catch { }  # it has just ended
      $process.WaitForExit()
    }
  } finally {
    $process.Dispose()
  }
  if ([string]::IsNullOrEmpty($line) -or -not $line.StartsWith('{')) { return $null }
  try { $response = ConvertFrom-Json -InputObject $line } catch { return $null }
  if ($response -isnot [System.Management.Automation.PSCustomObject]) { return $null }
  Add-Member -InputObject $response -NotePropertyName Line -NotePropertyValue $line
  return $response
}

function Test-SubmitsDocument([System.Collections.IDictionary] $operation) {
  # Whether the request may change the server's state: a fiscal POST. A fiscal GET or HEAD, like
  # a test run, only asks.
  return $operation['mode'] -ceq 'fiscal' -and $operation['method'] -ceq 'POST'
}

function Get-NextStep([System.Collections.IDictionary] $operation, [object] $response) {
  # What the application does with the outcome of Invoke-Bridge; the steps are those of the
  # Python and C# callers.
  $submits = Test-SubmitsDocument $operation
  if ($null -eq $response) {
    # No Response: whether the document left is unknown.
    if ($submits) { return 'query_status_before_resending' } else { return 'failed' }
  }
  if ((Get-ResponseMember $response 'ok') -eq $true) {
    # The bridge did its job; the answer is the server's. But when the server asked for a
    # certificate and the bridge withheld ours (it did not fit what the server named), a test run
    # proved nothing and a refusal is about the certificate: sending again changes nothing. A
    # document the server answered keeps its answer.
    $status = [long] (Get-ResponseMember $response 'status_code')
    if ((Get-ResponseMember $response 'client_certificate') -ceq 'withheld' -and
        ($status -ge 400 -or -not $submits)) {
      return 'check_certificate'
    }
    if ($submits -and $status -ge 300 -and $status -lt 400) { return 'check_address' }
    $body = [string] (Get-ResponseMember $response 'body')
    if ($status -ge 400 -or $body -cmatch $SoapFault) { return 'read_server_answer' }
    return 'use_answer'
  }
  $stage = [string] (Get-ResponseMember $response 'stage')
  $code = [string] (Get-ResponseMember $response 'code')
  if ($OperationStages -ccontains $stage -or $code -ceq 'request_header_invalid') {
    return 'fix_operation'
  }
  # A document that may have left is asked about before anything else. Only "none" says that not
  # a byte of the request was written, so that sending it again cannot make a second one; an
  # older bridge says nothing.
  if ($stage -ceq 'fiscal_uncertain' -and $submits -and
      (Get-ResponseMember $response 'request_sent') -cne 'none') {
    return 'query_status_before_resending'
  }
  if ($PinCodes -ccontains $code) { return 'check_pin' }
  if ($TokenCodes -ccontains $code -or $TokenStages -ccontains $stage) { return 'check_token' }
  # The preflight's fixed text is matched too, for a bridge that gives it no code.
  if ($CertificateCodes -ccontains $code -or
      (Get-ResponseMember $response 'error') -ceq $CertificateNotSent) {
    return 'check_certificate'  # nothing was submitted
  }
  if ($ServerCodes -ccontains $code) { return 'check_server' }
  if (@('tls_preflight', 'tls_probe', 'fiscal_uncertain') -ccontains $stage) { return 'retry_later' }
  return 'report_failure'  # "internal", or a stage this script does not know
}

$response = Invoke-Bridge $Bridge $Operation
$next = Get-NextStep $Operation $response
$line = if ($null -eq $response) { 'null' } else { $response.Line }
'{"next":"' + $next + '","response":' + $line + '}'
