<#
  Sends the backup report mail, optionally after a POP3 sign-in (POP before SMTP).

    SendBackupReport.ps1 -ConfigPath FILE -PayloadPath FILE -ResultPath FILE

  Config:  host, port, useSSL, userName, password, fromAddress, fromName, toAddresses,
           popBeforeSmtp, pop3Host, pop3Port
  Payload: subject, body, isHtml
  Result:  {"success":true,"message":"Mail gonderildi."} and exit code 0, or success false
           with the reason and exit code 1 (2 for a bad command line).

  Same behaviour as SendBackupReport.sh. useSSL means STARTTLS here (what SmtpClient speaks);
  a server that only offers TLS from the first byte (port 465) is not reachable this way.
#>
param(
    [string]$Mode = '',
    [string]$ConfigPath = '',
    [string]$PayloadPath = '',
    [string]$ResultPath = ''
)

$ErrorActionPreference = 'Stop'

# @preamble

# ---------------------------------------------------------------- POP before SMTP

function Invoke-PopBeforeSmtp([string]$PopHost, [int]$PopPort, [string]$User, [string]$Password) {
    $client = New-Object System.Net.Sockets.TcpClient
    try {
        try {
            $client.Connect($PopHost, $PopPort)
        } catch {
            Fail "POP3 sunucusuna baglanilamadi (${PopHost}:$PopPort): $(ConvertTo-OneLine $_.Exception.InnerException.Message)"
        }
        $client.ReceiveTimeout = 60000
        $client.SendTimeout = 60000
        $stream = $client.GetStream()
        $reader = New-Object System.IO.StreamReader($stream, [System.Text.Encoding]::ASCII)
        $writer = New-Object System.IO.StreamWriter($stream, [System.Text.Encoding]::ASCII)
        $writer.NewLine = "`r`n"
        $writer.AutoFlush = $true

        $greeting = $reader.ReadLine()
        if ($null -eq $greeting) { Fail 'POP3 sunucusu yanit vermedi.' }
        if (-not $greeting.StartsWith('+OK')) { Fail "POP3 giris yaniti basarisiz: $greeting" }
        foreach ($command in @("USER $User", "PASS $Password", 'QUIT')) {
            $writer.WriteLine($command)
            $answer = $reader.ReadLine()
            if ($null -eq $answer) { Fail 'POP3 sunucusu yanit vermedi.' }
            if (-not $answer.StartsWith('+OK')) { Fail "POP3 yaniti basarisiz: $answer" }
        }
    } catch [System.IO.IOException] {
        Fail 'POP3 sunucusu yanit vermedi.'
    } finally {
        $client.Close()
    }
}

# ---------------------------------------------------------------- main

if (-not $ResultPath) {
    [Console]::Error.WriteLine('Kullanim: SendBackupReport.ps1 -ConfigPath DOSYA -PayloadPath DOSYA -ResultPath DOSYA')
    exit 2
}
$message = $null
$client = $null
try {
    $script:Work = New-PrivateFolder
    if (-not $ConfigPath) { Fail 'Ayar dosyasi (-ConfigPath) verilmedi.' }
    if (-not $PayloadPath) { Fail 'Mesaj dosyasi (-PayloadPath) verilmedi.' }
    $config = Read-JsonFile $ConfigPath 'Ayar'
    $payload = Read-JsonFile $PayloadPath 'Mesaj'

    $smtpHost = Get-TrimmedText $config 'host'
    $portText = Get-TrimmedText $config 'port'
    $useSsl = Get-Flag $config 'useSSL'
    $user = Get-TrimmedText $config 'userName'
    $password = Get-Text $config 'password'
    $from = Get-TrimmedText $config 'fromAddress'
    $popPortText = Get-TrimmedText $config 'pop3Port'
    $popHost = Get-TrimmedText $config 'pop3Host'

    if (-not $smtpHost) { Fail 'SMTP sunucusu (host) belirtilmemis.' }
    if ($portText -notmatch '^\d+$' -or [int]$portText -le 0) { Fail "Gecersiz SMTP port numarasi: $portText" }
    if (-not $from) { Fail 'Gonderen adresi (fromAddress) belirtilmemis.' }
    if (Test-ControlCharacter "$smtpHost$from$user$password$popHost") { Fail 'Mail ayarlari gecersiz karakter iceriyor.' }
    # Recipients are split at ";" and ",", trimmed, empty ones dropped.
    $recipients = @((Get-Text $config 'toAddresses') -split '[;,]' | ForEach-Object { $_.Trim() } | Where-Object { $_ })
    if ($recipients.Count -eq 0) { Fail 'Alici adresi (toAddresses) belirtilmemis.' }
    foreach ($r in $recipients) {
        if ((Test-ControlCharacter $r) -or $r -match '[<>]') { Fail 'Alici adresi gecersiz karakter iceriyor.' }
    }

    if (Get-Flag $config 'popBeforeSmtp') {
        if (-not $popHost) { Fail 'POP3 sunucusu (pop3Host) belirtilmemis.' }
        if ($popPortText -notmatch '^\d+$' -or [int]$popPortText -le 0) { Fail "Gecersiz POP3 port numarasi: $popPortText" }
        Invoke-PopBeforeSmtp $popHost ([int]$popPortText) $user $password
    }

    # Windows PowerShell starts with old TLS versions only; mail servers want TLS 1.2.
    [System.Net.ServicePointManager]::SecurityProtocol = [System.Net.ServicePointManager]::SecurityProtocol -bor
        [System.Net.SecurityProtocolType]::Tls12

    $mail = New-Object System.Net.Mail.MailMessage
    $fromName = (Get-TrimmedText $config 'fromName') -replace '[\r\n\t]+', ' '
    $mail.From = New-Object System.Net.Mail.MailAddress($from, $fromName, [System.Text.Encoding]::UTF8)
    foreach ($r in $recipients) { $mail.To.Add($r) }
    $mail.Subject = (Get-Text $payload 'subject') -replace '[\r\n\t]+', ' '
    $mail.SubjectEncoding = [System.Text.Encoding]::UTF8
    $mail.Body = Get-Text $payload 'body'
    $mail.BodyEncoding = [System.Text.Encoding]::UTF8
    $mail.IsBodyHtml = Get-Flag $payload 'isHtml'

    $client = New-Object System.Net.Mail.SmtpClient($smtpHost, [int]$portText)
    $client.EnableSsl = $useSsl
    $client.DeliveryMethod = [System.Net.Mail.SmtpDeliveryMethod]::Network
    $client.UseDefaultCredentials = $false
    $client.Timeout = 600000
    if ($user) { $client.Credentials = New-Object System.Net.NetworkCredential($user, $password) }
    try {
        $client.Send($mail)
    } catch {
        $reason = $_.Exception.Message
        if ($_.Exception.InnerException) { $reason = "$reason ($($_.Exception.InnerException.Message))" }
        Fail "SMTP gonderimi basarisiz: $(ConvertTo-OneLine $reason)"
    } finally {
        $mail.Dispose()
    }
    Write-Result $true 'Mail gonderildi.'
    $script:ExitCode = 0
} catch {
    $text = $_.Exception.Message
    if (-not $_.Exception.Data['BrevantoMessage']) { $text = "Beklenmeyen hata: $text" }
    try { Write-Result $false $text } catch { [Console]::Error.WriteLine("Sonuc dosyasi yazilamadi: $ResultPath") ; $script:ExitCode = 2 }
} finally {
    if ($client) { $client.Dispose() }
    if ($script:Work -and (Test-Path -LiteralPath $script:Work)) {
        Remove-Item -LiteralPath $script:Work -Recurse -Force -ErrorAction SilentlyContinue
    }
}
exit $script:ExitCode
