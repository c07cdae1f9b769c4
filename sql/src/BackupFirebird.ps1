<#
  Firebird backups for the backup engine, through gbak.

    BackupFirebird.ps1 -Mode test|backup -ConfigPath FILE -PayloadPath FILE -ResultPath FILE

  Config:  server, port, userName, password, gbackPath, backupOutputDir
  Payload: backup: databasePath, backupDirectory, backupFileName
  Always writes one JSON object to -ResultPath (success, message, mode keys).
  Exit code: 0 success, 1 failure, 2 bad command line.

  Same behaviour as BackupFirebird.sh. An empty server name means direct access to the
  local database file; otherwise gbak goes through that server as server[/port]:path.
  User and password reach gbak through ISC_USER / ISC_PASSWORD in the child's environment.
#>
param(
    [string]$Mode = '',
    [string]$ConfigPath = '',
    [string]$PayloadPath = '',
    [string]$ResultPath = ''
)

$ErrorActionPreference = 'Stop'

# @preamble

# ---------------------------------------------------------------- Firebird

function Find-Gbak {
    $configured = Get-TrimmedText $script:Config 'gbackPath'
    if ($configured) {
        if (Test-Path -LiteralPath $configured -PathType Container) { $configured = Join-Path $configured 'gbak.exe' }
        if (Test-Path -LiteralPath $configured -PathType Leaf) { return (Resolve-Path -LiteralPath $configured).ProviderPath }
        Fail "gbak bulunamadi: $configured (Firebird ayarlarindaki gbak yolu)."
    }
    $cmd = Get-Command gbak.exe -CommandType Application -ErrorAction SilentlyContinue | Select-Object -First 1
    if ($cmd) { return $cmd.Path }
    # Usual install folders: Firebird_5_0 before Firebird_4_0 before Firebird_3_0 ...
    $roots = @($env:ProgramW6432, $env:ProgramFiles, ${env:ProgramFiles(x86)}) | Where-Object { $_ } | Select-Object -Unique
    foreach ($root in $roots) {
        $found = @(Get-ChildItem -Path (Join-Path $root 'Firebird\*\gbak.exe') -ErrorAction SilentlyContinue |
            Sort-Object FullName -Descending)
        if ($found.Count -gt 0) { return $found[0].FullName }
    }
    Fail "gbak bulunamadi. Firebird ayarlarinda gbak yolunu verin veya gbak.exe'yi PATH'e ekleyin."
}

# What gbak and fbsvcmgr open: the local file, or server[/port]:name through a server.
function Get-FirebirdTarget([string]$Name) {
    if (-not $script:FbServer) { return $Name }
    if ($script:FbPort -and $script:FbPort -ne '0') { return "$($script:FbServer)/$($script:FbPort):$Name" }
    return "$($script:FbServer):$Name"
}

function Invoke-Firebird([string]$Program, [string[]]$Arguments) {
    $envVars = @{ ISC_USER = $null; ISC_PASSWORD = $null }
    if ($script:FbUser) { $envVars['ISC_USER'] = $script:FbUser }
    if ($script:FbPassword) { $envVars['ISC_PASSWORD'] = $script:FbPassword }
    $run = Invoke-Tool $Program $Arguments $envVars $null
    $lines = (($run.StdOut + "`n" + $run.StdErr) -split "`r?`n") |
        Where-Object { $_ -notmatch '^gbak: ?Exiting before completion' } |
        ForEach-Object { $_ -replace '^gbak: *ERROR: *', '' -replace '^gbak: *', '' }
    $reason = ConvertTo-OneLine ($lines -join ' ')
    if (-not $reason) { $reason = 'cikti yok' }
    return [pscustomobject]@{ ExitCode = $run.ExitCode; Output = $run.StdOut + $run.StdErr; Reason = $reason }
}

function Invoke-TestMode {
    Set-ResultValue 'gbakPath' $script:Gbak
    # gbak -z prints its version and then complains about the missing files.
    $z = Invoke-Firebird $script:Gbak @('-z')
    $m = [regex]::Match($z.Output, 'gbak version (.+)')
    if (-not $m.Success) { Fail "gbak calistirilamadi ($($script:Gbak)): $($z.Reason)" }
    $version = $m.Groups[1].Value.Trim()
    Set-ResultValue 'gbakVersion' $version

    $dir = Get-TrimmedText $script:Config 'backupOutputDir'
    if ($dir) {
        try { [void][System.IO.Directory]::CreateDirectory($dir) } catch { Fail "Yedek klasoru olusturulamadi: $dir" }
        $probe = Join-Path $dir ('.brevanto-test.' + [guid]::NewGuid().ToString('N'))
        try { [System.IO.File]::WriteAllText($probe, ''); Remove-Item -LiteralPath $probe -Force }
        catch { Fail "Yedek klasorune yazilamiyor: $dir" }
    }

    if (-not $script:FbServer) {
        return "gbak calisiyor (surum $version). Sunucu adi bos: veritabani dosyalarina dogrudan (yerel) erisilecek."
    }
    $svc = Join-Path (Split-Path -Parent $script:Gbak) 'fbsvcmgr.exe'
    if (-not (Test-Path -LiteralPath $svc -PathType Leaf)) {
        $cmd = Get-Command fbsvcmgr.exe -CommandType Application -ErrorAction SilentlyContinue | Select-Object -First 1
        if ($cmd) { $svc = $cmd.Path } else { $svc = '' }
    }
    if (-not $svc) {
        return "gbak calisiyor (surum $version). fbsvcmgr bulunamadigi icin $($script:FbServer) sunucusuna giris denenmedi."
    }
    # The service manager checks the server, the port and the user in one short call.
    $target = Get-FirebirdTarget 'service_mgr'
    $s = Invoke-Firebird $svc @($target, 'info_server_version')
    if ($s.ExitCode -ne 0) { Fail "Firebird sunucusuna baglanilamadi ($target): $($s.Reason)" }
    $sv = [regex]::Match($s.Output, 'Server version: *(.+)')
    $serverVersion = ''
    if ($sv.Success) { $serverVersion = $sv.Groups[1].Value.Trim() }
    Set-ResultValue 'serverVersion' $serverVersion
    return "Firebird baglantisi basarili: $($script:FbServer) (sunucu $serverVersion, gbak $version)."
}

function Invoke-BackupMode {
    Set-ResultValue 'gbakPath' $script:Gbak
    $db = Get-TrimmedText $script:Payload 'databasePath'
    if (-not $db) { Fail 'Firebird veritabani yolu (databasePath) verilmedi.' }
    $dir = Get-TrimmedText $script:Payload 'backupDirectory'
    if (-not $dir) { $dir = Get-TrimmedText $script:Config 'backupOutputDir' }
    if (-not $dir) { Fail 'Yedek klasoru verilmedi (backupDirectory ve backupOutputDir bos).' }
    $name = Get-TrimmedText $script:Payload 'backupFileName'
    if (-not $name) { $name = [System.IO.Path]::GetFileNameWithoutExtension($db) + '_.fbk' }
    if ($name -match '[\\/]') { Fail "Yedek dosya adi klasor icermemeli: $name" }
    if ((Test-ControlCharacter $db) -or (Test-ControlCharacter $dir) -or (Test-ControlCharacter $name)) {
        Fail 'Veritabani veya yedek yolu gecersiz karakter iceriyor.'
    }
    try { $dir = [System.IO.Directory]::CreateDirectory($dir).FullName } catch { Fail "Yedek klasoru olusturulamadi: $dir" }
    $final = Join-Path $dir $name

    # gbak writes into a folder beside the target; only a complete file is moved over the
    # previous backup, so a failed run leaves that one intact.
    $partial = Join-Path $dir ('.brevanto-gbak.' + [guid]::NewGuid().ToString('N'))
    try { [void][System.IO.Directory]::CreateDirectory($partial) } catch { Fail "Yedek klasorune yazilamiyor: $dir" }
    try {
        $out = Join-Path $partial $name
        $run = Invoke-Firebird $script:Gbak @('-b', (Get-FirebirdTarget $db), $out)
        if ($run.ExitCode -ne 0) { Fail "Firebird yedegi alinamadi ($db): $($run.Reason)" }
        if (-not (Test-Path -LiteralPath $out -PathType Leaf) -or (Get-Item -LiteralPath $out).Length -eq 0) {
            Fail "gbak bitti ancak yedek dosyasi olusmadi: $final"
        }
        try { Move-Item -LiteralPath $out -Destination $final -Force } catch { Fail "Yedek dosyasi yerine tasinamadi: $final" }
    } finally {
        Remove-Item -LiteralPath $partial -Recurse -Force -ErrorAction SilentlyContinue
    }
    Set-ResultValue 'backupFilePath' $final
    return "Firebird yedegi alindi: $final"
}

# ---------------------------------------------------------------- main

if (-not $ResultPath) {
    [Console]::Error.WriteLine('Kullanim: BackupFirebird.ps1 -Mode MOD -ConfigPath DOSYA -PayloadPath DOSYA -ResultPath DOSYA')
    exit 2
}
try {
    $script:Work = New-PrivateFolder
    $script:Config = Read-JsonFile $ConfigPath 'Ayar'
    if ($PayloadPath) { $script:Payload = Read-JsonFile $PayloadPath 'Veri' }
    else { $script:Payload = New-Object PSObject }
    if ($Mode -notin @('test', 'backup')) {
        $script:ExitCode = 2
        Fail "Bilinmeyen mod: $Mode (test veya backup olmali)."
    }
    $script:FbServer = Get-TrimmedText $script:Config 'server'
    $script:FbPort = Get-TrimmedText $script:Config 'port'
    $script:FbUser = Get-TrimmedText $script:Config 'userName'
    $script:FbPassword = Get-Text $script:Config 'password'
    if ($script:FbPort -and $script:FbPort -notmatch '^\d+$') { Fail "Gecersiz Firebird port numarasi: $($script:FbPort)" }
    $script:Gbak = Find-Gbak
    switch ($Mode) {
        'test' { $message = Invoke-TestMode }
        'backup' { $message = Invoke-BackupMode }
    }
    Write-Result $true $message
    $script:ExitCode = 0
} catch {
    $text = $_.Exception.Message
    if (-not $_.Exception.Data['BrevantoMessage']) { $text = "Beklenmeyen hata: $text" }
    try { Write-Result $false $text } catch { [Console]::Error.WriteLine("Sonuc dosyasi yazilamadi: $ResultPath") ; $script:ExitCode = 2 }
} finally {
    if ($script:Work -and (Test-Path -LiteralPath $script:Work)) {
        Remove-Item -LiteralPath $script:Work -Recurse -Force -ErrorAction SilentlyContinue
    }
}
exit $script:ExitCode
