<#
  SQL Server work for the backup engine.

    BackupDatabase.ps1 -Mode test|listDatabases|tdeStatus|backup -ConfigPath FILE -PayloadPath FILE -ResultPath FILE

  Config:  server, userName, password, backupOutputDir
  Payload: backup: databaseName, backupDirectory, backupFileName, useCompression, backupType
           tdeStatus: databaseName;  listDatabases: includeSystem
  Always writes one JSON object to -ResultPath (success, message, mode keys).
  Exit code: 0 success, 1 failure, 2 bad command line.

  Same behaviour as BackupDatabase.sh. sqlcmd.exe is used when found (the password goes
  through SQLCMDPASSWORD in the child's environment only), else Invoke-Sqlcmd.
#>
param(
    [string]$Mode = '',
    [string]$ConfigPath = '',
    [string]$PayloadPath = '',
    [string]$ResultPath = ''
)

$ErrorActionPreference = 'Stop'

# @preamble

# ---------------------------------------------------------------- SQL Server

function Find-SqlClient {
    $cmd = Get-Command sqlcmd.exe -CommandType Application -ErrorAction SilentlyContinue | Select-Object -First 1
    if ($cmd) { return @{ Kind = 'sqlcmd'; Path = $cmd.Path } }
    $roots = @($env:ProgramFiles, ${env:ProgramFiles(x86)}) | Where-Object { $_ }
    foreach ($root in $roots) {
        $found = @(Get-ChildItem -Path (Join-Path $root 'Microsoft SQL Server\Client SDK\ODBC\*\Tools\Binn\SQLCMD.EXE'),
                (Join-Path $root 'Microsoft SQL Server\*\Tools\Binn\SQLCMD.EXE') -ErrorAction SilentlyContinue |
            Sort-Object FullName -Descending)
        if ($found.Count -gt 0) { return @{ Kind = 'sqlcmd'; Path = $found[0].FullName } }
    }
    if (-not (Get-Command Invoke-Sqlcmd -ErrorAction SilentlyContinue)) {
        Import-Module SqlServer -DisableNameChecking -ErrorAction SilentlyContinue
    }
    if (-not (Get-Command Invoke-Sqlcmd -ErrorAction SilentlyContinue)) {
        Push-Location
        try { Import-Module SQLPS -DisableNameChecking -ErrorAction SilentlyContinue } finally { Pop-Location }
    }
    if (Get-Command Invoke-Sqlcmd -ErrorAction SilentlyContinue) { return @{ Kind = 'invoke'; Path = '' } }
    Fail "sqlcmd bulunamadi. SQL Server komut satiri araclarini (sqlcmd) veya SqlServer PowerShell modulunu kurun."
}

# T-SQL quoting: identifiers in brackets with ] doubled, texts as N'...' with ' doubled.
function Get-QuotedName([string]$Name) { return '[' + $Name.Replace(']', ']]') + ']' }
function Get-QuotedText([string]$Text) { return "N'" + $Text.Replace("'", "''") + "'" }

# Rows of the first result set holding the wanted columns ("?Name": may be missing), each a
# hashtable of texts; sqlcmd prints NULL as the text NULL, and so do the rows built here.
function ConvertFrom-SqlcmdOutput([string]$Text, [string[]]$Columns) {
    $rows = New-Object System.Collections.ArrayList
    $lines = $Text -split "`r?`n"
    $state = 0
    $index = @{}
    foreach ($line in $lines) {
        if ($state -eq 0) {
            $index = @{}
            $fields = $line -split "`t"
            for ($i = 0; $i -lt $fields.Count; $i++) { $index[$fields[$i]] = $i }
            $ok = $true
            foreach ($c in $Columns) {
                if (-not $c.StartsWith('?') -and -not $index.ContainsKey($c)) { $ok = $false }
            }
            if ($ok) { $state = 1 }
            continue
        }
        if ($state -eq 1) { $state = 2; continue }
        if ($line -eq '') { break }
        $fields = $line -split "`t"
        $row = @{}
        foreach ($c in $Columns) {
            $name = $c.TrimStart('?')
            if ($index.ContainsKey($name)) { $row[$name] = $fields[$index[$name]] }
        }
        [void]$rows.Add($row)
    }
    return , $rows.ToArray()
}

function ConvertFrom-DataRows($Rows, [string[]]$Columns) {
    $result = New-Object System.Collections.ArrayList
    foreach ($r in @($Rows)) {
        if ($null -eq $r -or $r -isnot [System.Data.DataRow]) { continue }
        $row = @{}
        foreach ($c in $Columns) {
            $name = $c.TrimStart('?')
            if (-not $r.Table.Columns.Contains($name)) { continue }
            $v = $r[$name]
            if ($v -is [System.DBNull]) { $row[$name] = 'NULL' }
            elseif ($v -is [byte[]]) { $row[$name] = '0x' + [System.BitConverter]::ToString($v).Replace('-', '') }
            else { $row[$name] = [string]$v }
        }
        [void]$result.Add($row)
    }
    return , $result.ToArray()
}

# Runs one T-SQL batch: @{ Ok; Rows; Error }.
function Invoke-Sql([string]$Sql, [string[]]$Columns) {
    if ($script:Client.Kind -eq 'invoke') {
        $params = @{ ServerInstance = $script:Server; Database = 'master'; Query = $Sql; ConnectionTimeout = 30
            ErrorAction = 'Stop' }
        if ($script:UserName) { $params['Username'] = $script:UserName; $params['Password'] = $script:Password }
        try {
            $rows = Invoke-Sqlcmd @params
            return @{ Ok = $true; Rows = (ConvertFrom-DataRows $rows $Columns); Error = '' }
        } catch {
            return @{ Ok = $false; Rows = @(); Error = (ConvertTo-OneLine $_.Exception.Message) }
        }
    }
    $queryFile = Join-Path $script:Work 'query.sql'
    [System.IO.File]::WriteAllText($queryFile, $Sql, (New-Object System.Text.UTF8Encoding($false)))
    $toolArgs = @('-S', $script:Server, '-d', 'master', '-b', '-r0', '-W', '-w', '65535', '-s', "`t", '-l', '30',
        '-f', '65001', '-i', $queryFile)
    $envVars = @{ SQLCMDPASSWORD = $null }
    if ($script:UserName) {
        $toolArgs = @('-U', $script:UserName) + $toolArgs
        if ($script:Password) { $envVars['SQLCMDPASSWORD'] = $script:Password }
    } else {
        $toolArgs = @('-E') + $toolArgs
    }
    $run = Invoke-Tool $script:Client.Path $toolArgs $envVars ([System.Text.Encoding]::UTF8)
    if ($run.ExitCode -ne 0) {
        $text = (($run.StdErr -split "`r?`n") | Where-Object { $_ -notmatch '^Msg \d+, Level \d+, State \d+' }) -join ' '
        $text = ConvertTo-OneLine $text
        if (-not $text) { $text = ConvertTo-OneLine (($run.StdOut -split "`r?`n" | Select-Object -Last 5) -join ' ') }
        if (-not $text) { $text = 'sqlcmd hata verdi.' }
        return @{ Ok = $false; Rows = @(); Error = $text; StdErr = $run.StdErr }
    }
    return @{ Ok = $true; Rows = (ConvertFrom-SqlcmdOutput $run.StdOut $Columns); Error = '' }
}

function Get-NullableText([string]$Value) {
    if ($null -eq $Value -or $Value -eq 'NULL') { return '' }
    return $Value
}

function Invoke-TestMode {
    $r = Invoke-Sql @"
SET NOCOUNT ON;
SELECT CAST(@@SERVERNAME AS nvarchar(256)) AS ServerName,
       CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(128)) AS ProductVersion,
       CAST(SERVERPROPERTY('Edition') AS nvarchar(128)) AS Edition;
"@ @('ServerName', 'ProductVersion', 'Edition')
    if (-not $r.Ok) { Fail "SQL Server baglantisi basarisiz: $($r.Error)" }
    if ($r.Rows.Count -eq 0 -or -not $r.Rows[0]['ProductVersion']) { Fail 'SQL Server yaniti okunamadi.' }
    $row = $r.Rows[0]
    Set-ResultValue 'serverName' $row['ServerName']
    Set-ResultValue 'productVersion' $row['ProductVersion']
    Set-ResultValue 'edition' $row['Edition']
    return "SQL Server baglantisi basarili: $($row['ServerName']) (surum $($row['ProductVersion']), $($row['Edition']))."
}

function Invoke-ListDatabasesMode {
    $filter = ''
    # master, tempdb, model and msdb are ids 1 to 4; tempdb can never be backed up.
    if (-not (Get-Flag $script:Payload 'includeSystem')) { $filter = "`r`n  AND database_id > 4" }
    $r = Invoke-Sql @"
SET NOCOUNT ON;
SELECT name AS DatabaseName
FROM sys.databases
WHERE name <> N'tempdb'
  AND state_desc = N'ONLINE'
  AND source_database_id IS NULL
  AND is_in_standby = 0$filter
ORDER BY name;
"@ @('DatabaseName')
    if (-not $r.Ok) { Fail "Veritabani listesi alinamadi: $($r.Error)" }
    $names = @($r.Rows | ForEach-Object { $_['DatabaseName'] })
    Set-ResultValue 'databases' $names
    return "$($names.Count) veritabani bulundu."
}

function Get-DatabaseName {
    $name = Get-TrimmedText $script:Payload 'databaseName'
    if (-not $name) { Fail 'Veritabani adi (databaseName) verilmedi.' }
    if (Test-ControlCharacter $name) { Fail 'Veritabani adi gecersiz karakter iceriyor.' }
    return $name
}

function Invoke-TdeStatusMode {
    $db = Get-DatabaseName
    Set-ResultValue 'databaseName' $db
    Set-ResultValue 'tdeSupported' $false
    Set-ResultValue 'tdeIsEncrypted' $false
    Set-ResultValue 'tdeDetailAvailable' $false
    Set-ResultValue 'tdeThumbprint' ''
    Set-ResultValue 'tdeCertName' ''
    Set-ResultValue 'tdeError' ''
    # sys.databases is readable by every login; the key view needs VIEW SERVER STATE.
    $r = Invoke-Sql @"
SET NOCOUNT ON;
SELECT name AS DatabaseName, CAST(is_encrypted AS int) AS IsEncrypted
FROM sys.databases
WHERE name = $(Get-QuotedText $db);
"@ @('DatabaseName', 'IsEncrypted')
    if (-not $r.Ok) {
        Set-ResultValue 'tdeError' $r.Error
        Fail "TDE durumu sorgulanamadi: $($r.Error)"
    }
    if ($r.Rows.Count -eq 0) {
        Set-ResultValue 'tdeError' "Veritabani bulunamadi: $db"
        Fail "Veritabani bulunamadi: $db"
    }
    $flag = $r.Rows[0]['IsEncrypted']
    Set-ResultValue 'tdeSupported' $true

    $k = Invoke-Sql @"
SET NOCOUNT ON;
SELECT CAST(k.encryption_state AS int) AS EncryptionState,
       CONVERT(varchar(130), k.encryptor_thumbprint, 2) AS Thumbprint,
       COALESCE(c.name, a.name) AS CertName
FROM sys.dm_database_encryption_keys AS k
LEFT JOIN master.sys.certificates AS c ON c.thumbprint = k.encryptor_thumbprint
LEFT JOIN master.sys.asymmetric_keys AS a ON a.thumbprint = k.encryptor_thumbprint
WHERE k.database_id = DB_ID($(Get-QuotedText $db));
"@ @('EncryptionState', 'Thumbprint', 'CertName')
    if (-not $k.Ok) {
        # Only the flag of sys.databases is known: encrypted or not, without the certificate.
        $err = "TDE anahtar ayrintisi okunamadi: $($k.Error)"
        Set-ResultValue 'tdeError' $err
        if ($flag -eq '1') {
            Set-ResultValue 'tdeIsEncrypted' $true
            return "$db veritabani TDE ile sifreli; sertifika ayrintisi okunamadi."
        }
        return "$db veritabani TDE ile sifreli degil (sys.databases); $err"
    }
    $state = ''; $thumb = ''; $cert = ''
    if ($k.Rows.Count -gt 0) {
        $state = [string]$k.Rows[0]['EncryptionState']
        $thumb = (Get-NullableText $k.Rows[0]['Thumbprint']).ToUpperInvariant()
        $cert = Get-NullableText $k.Rows[0]['CertName']
    }
    Set-ResultValue 'tdeEncryptionState' $state
    # States 2 to 6 (encrypting, encrypted, key change, decrypting, protection change)
    # all leave encrypted pages behind; 1 is a key without encryption.
    $encrypted = ($state -in @('2', '3', '4', '5', '6')) -or ($flag -eq '1')
    Set-ResultValue 'tdeIsEncrypted' $encrypted
    if (-not $encrypted) { return "$db veritabani TDE ile sifreli degil." }
    if (-not $thumb) {
        Set-ResultValue 'tdeError' 'Sifreleme anahtarinin sertifika bilgisi bulunamadi.'
        return "$db veritabani TDE ile sifreli; sertifika bilgisi bulunamadi."
    }
    Set-ResultValue 'tdeDetailAvailable' $true
    Set-ResultValue 'tdeThumbprint' $thumb
    Set-ResultValue 'tdeCertName' $cert
    $shown = $cert
    if (-not $shown) { $shown = 'bilinmiyor' }
    return "$db veritabani TDE ile sifreli (sertifika: $shown, thumbprint: $thumb)."
}

# The backup header: the file list with its TDE thumbprint, and the backup set itself.
function Read-BackupHeader([string]$Path) {
    Set-ResultValue 'bakTdeThumbprint' ''
    Set-ResultValue 'bakTdeCheckError' ''
    Set-ResultValue 'bakFileList' @()
    Set-ResultValue 'bakFileListError' ''
    Set-ResultValue 'bakHeaderError' ''
    $f = Invoke-Sql "SET NOCOUNT ON;`r`nRESTORE FILELISTONLY FROM DISK = $(Get-QuotedText $Path);" `
        @('LogicalName', 'PhysicalName', 'Type', '?TDEThumbprint')
    if ($f.Ok) {
        $list = @($f.Rows | ForEach-Object {
                [ordered]@{ logicalName = $_['LogicalName']; physicalName = $_['PhysicalName']; type = $_['Type'] } })
        Set-ResultValue 'bakFileList' $list
        if ($f.Rows.Count -eq 0) {
            Set-ResultValue 'bakFileListError' 'Yedek dosyasinda veritabani dosyasi listesi bos.'
            Set-ResultValue 'bakTdeCheckError' 'Yedek dosyasinda veritabani dosyasi listesi bos.'
        } elseif (@($f.Rows | Where-Object { -not $_.ContainsKey('TDEThumbprint') }).Count -gt 0) {
            Set-ResultValue 'bakTdeCheckError' 'Sunucu yedek basliginda TDEThumbprint bilgisi vermiyor.'
        } else {
            # Same form as tdeStatus: hexadecimal, upper case, without 0x.
            $thumbs = @($f.Rows | ForEach-Object { (Get-NullableText $_['TDEThumbprint']) -replace '^0[xX]', '' } |
                Where-Object { $_ })
            if ($thumbs.Count -gt 0) { Set-ResultValue 'bakTdeThumbprint' $thumbs[0].ToUpperInvariant() }
        }
    } else {
        Set-ResultValue 'bakFileListError' "Yedek dosya listesi okunamadi: $($f.Error)"
        Set-ResultValue 'bakTdeCheckError' "Yedek basligi okunamadi: $($f.Error)"
    }
    $h = Invoke-Sql "SET NOCOUNT ON;`r`nRESTORE HEADERONLY FROM DISK = $(Get-QuotedText $Path);" @('DatabaseName', 'BackupType')
    if ($h.Ok -and $h.Rows.Count -gt 0) {
        Set-ResultValue 'bakDatabaseName' $h.Rows[0]['DatabaseName']
        switch ([string]$h.Rows[0]['BackupType']) {
            '1' { Set-ResultValue 'bakBackupType' 'Full' }
            '5' { Set-ResultValue 'bakBackupType' 'Diff' }
            default { Set-ResultValue 'bakBackupType' ([string]$h.Rows[0]['BackupType']) }
        }
    } elseif (-not $h.Ok) {
        Set-ResultValue 'bakHeaderError' "Yedek basligi (HEADERONLY) okunamadi: $($h.Error)"
    }
}

function Invoke-BackupMode {
    $db = Get-DatabaseName
    $dir = Get-TrimmedText $script:Payload 'backupDirectory'
    if (-not $dir) { $dir = Get-TrimmedText $script:Config 'backupOutputDir' }
    if (-not $dir) { Fail 'Yedek klasoru verilmedi (backupDirectory ve backupOutputDir bos).' }
    $name = Get-TrimmedText $script:Payload 'backupFileName'
    if (-not $name) { Fail 'Yedek dosya adi (backupFileName) verilmedi.' }
    if ($name -match '[\\/]') { Fail "Yedek dosya adi klasor icermemeli: $name" }
    if ((Test-ControlCharacter $dir) -or (Test-ControlCharacter $name)) { Fail 'Yedek yolu gecersiz karakter iceriyor.' }
    $typeText = Get-TrimmedText $script:Payload 'backupType'
    switch ($typeText.ToLowerInvariant()) {
        '' { $type = 'Full' }
        'full' { $type = 'Full' }
        'diff' { $type = 'Diff' }
        'differential' { $type = 'Diff' }
        default { Fail "Gecersiz yedek turu (backupType): $typeText" }
    }
    $compress = Get-Flag $script:Payload 'useCompression'

    # The path is the SQL Server machine's: a server on Linux gets forward slashes.
    if ($dir.Contains('/') -and -not $dir.Contains('\')) { $sep = '/' } else { $sep = '\' }
    $path = $dir.TrimEnd('\', '/') + $sep + $name
    Set-ResultValue 'backupFilePath' $path
    Set-ResultValue 'backupType' $type

    $note = ''
    $attempt = 1
    while ($true) {
        $with = 'FORMAT, INIT, CHECKSUM'
        if ($type -eq 'Diff') { $with = "DIFFERENTIAL, $with, NAME = N'Brevanto Differential Backup'" }
        else { $with = "$with, NAME = N'Brevanto Full Backup'" }
        if ($compress) { $with = "$with, COMPRESSION" } else { $with = "$with, NO_COMPRESSION" }
        $b = Invoke-Sql @"
SET NOCOUNT ON;
BACKUP DATABASE $(Get-QuotedName $db)
TO DISK = $(Get-QuotedText $path)
WITH $with;
"@ @()
        if ($b.Ok) { break }
        # Express and Web editions refuse COMPRESSION (error 1844): back up uncompressed.
        $raw = "$($b.Error) $($b.StdErr)"
        if ($compress -and $attempt -eq 1 -and $raw -match 'Msg 1844,|COMPRESSION is not supported') {
            $compress = $false
            $attempt = 2
            $note = ' Bu SQL Server surumu sikistirmayi desteklemiyor; yedek sikistirmasiz alindi.'
            continue
        }
        Set-ResultValue 'compressed' $compress
        Fail "Veritabani yedegi alinamadi ($db): $($b.Error)"
    }
    Set-ResultValue 'compressed' $compress
    Read-BackupHeader $path
    if ($type -eq 'Diff') { $kind = 'fark' } else { $kind = 'tam' }
    if ($compress) { $kind = "$kind, sikistirmali" }
    return "Veritabani yedegi alindi ($kind): $path.$note"
}

# ---------------------------------------------------------------- main

if (-not $ResultPath) {
    [Console]::Error.WriteLine('Kullanim: BackupDatabase.ps1 -Mode MOD -ConfigPath DOSYA -PayloadPath DOSYA -ResultPath DOSYA')
    exit 2
}
try {
    $script:Work = New-PrivateFolder
    $script:Config = Read-JsonFile $ConfigPath 'Ayar'
    if ($PayloadPath) { $script:Payload = Read-JsonFile $PayloadPath 'Veri' }
    else { $script:Payload = New-Object PSObject }
    if ($Mode -notin @('test', 'listDatabases', 'tdeStatus', 'backup')) {
        $script:ExitCode = 2
        Fail "Bilinmeyen mod: $Mode (test, listDatabases, tdeStatus veya backup olmali)."
    }
    $script:Server = Get-TrimmedText $script:Config 'server'
    $script:UserName = Get-TrimmedText $script:Config 'userName'
    $script:Password = Get-Text $script:Config 'password'
    if (-not $script:Server) { Fail 'SQL Server adi (server) ayarlarda bos.' }
    $script:Client = Find-SqlClient
    switch ($Mode) {
        'test' { $message = Invoke-TestMode }
        'listDatabases' { $message = Invoke-ListDatabasesMode }
        'tdeStatus' { $message = Invoke-TdeStatusMode }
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
