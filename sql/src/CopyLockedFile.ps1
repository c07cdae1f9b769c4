<#
  Copies a file that another process may hold open, for the folder backup.

    CopyLockedFile.ps1 -Mode copy -ConfigPath FILE -PayloadPath FILE -ResultPath FILE

  Config:  {} (none)
  Payload: sourcePath, destinationPath
  Result:  success, message, backupFilePath (the copy), consistent, shadowCopy
  Exit code: 0 success, 1 failure, 2 bad command line.

  A file that its writer shares for reading is copied directly; one held exclusively is read
  from a volume shadow copy (VSS, needs administrator rights), which is also a consistent
  point-in-time image.
#>
param(
    [string]$Mode = '',
    [string]$ConfigPath = '',
    [string]$PayloadPath = '',
    [string]$ResultPath = ''
)

$ErrorActionPreference = 'Stop'

# @preamble

# ---------------------------------------------------------------- copy

function Get-Signature([string]$Path) {
    $i = New-Object System.IO.FileInfo $Path
    $i.Refresh()
    return "$($i.Length) $($i.LastWriteTimeUtc.Ticks)"
}

# Reads the source with every sharing mode allowed, so a writer that shares reading is no obstacle.
function Copy-Shared([string]$Source, [string]$Destination) {
    $share = [System.IO.FileShare]::ReadWrite -bor [System.IO.FileShare]::Delete
    $in = New-Object System.IO.FileStream($Source, [System.IO.FileMode]::Open, [System.IO.FileAccess]::Read, $share)
    try {
        $out = New-Object System.IO.FileStream($Destination, [System.IO.FileMode]::Create, [System.IO.FileAccess]::Write,
            [System.IO.FileShare]::None)
        try { $in.CopyTo($out) } finally { $out.Dispose() }
    } finally {
        $in.Dispose()
    }
}

# A shadow copy of the source's volume; the copy is read from it and the shadow removed.
function Copy-FromShadow([string]$Source, [string]$Destination) {
    $volume = [System.IO.Path]::GetPathRoot($Source)
    if (-not $volume -or $volume.StartsWith('\\')) { Fail "Golge kopya yalnizca yerel surucude alinabilir: $Source" }
    if (-not $volume.EndsWith('\')) { $volume += '\' }
    $created = Invoke-CimMethod -ClassName Win32_ShadowCopy -MethodName Create `
        -Arguments @{ Volume = $volume; Context = 'ClientAccessible' }
    if ($created.ReturnValue -ne 0) {
        Fail "Golge kopya (VSS) olusturulamadi, hata kodu $($created.ReturnValue). Yonetici yetkisi gerekir."
    }
    $shadow = Get-CimInstance -ClassName Win32_ShadowCopy | Where-Object { $_.ID -eq $created.ShadowID }
    try {
        $inside = $shadow.DeviceObject + '\' + $Source.Substring($volume.Length)
        [System.IO.File]::Copy($inside, $Destination, $true)
    } finally {
        if ($shadow) { $shadow | Remove-CimInstance -ErrorAction SilentlyContinue }
    }
}

function Invoke-CopyMode {
    $source = Get-TrimmedText $script:Payload 'sourcePath'
    $destination = Get-TrimmedText $script:Payload 'destinationPath'
    if (-not $source) { Fail 'Kaynak dosya yolu (sourcePath) verilmedi.' }
    if (-not $destination) { Fail 'Hedef dosya yolu (destinationPath) verilmedi.' }
    if (-not (Test-Path -LiteralPath $source)) { Fail "Kaynak dosya bulunamadi: $source" }
    if (-not (Test-Path -LiteralPath $source -PathType Leaf)) { Fail "Kaynak bir dosya degil: $source" }
    $source = (Resolve-Path -LiteralPath $source).ProviderPath
    $destination = [System.IO.Path]::GetFullPath($destination)
    if ($destination.EndsWith('\') -or $destination.EndsWith('/')) { Fail "Hedef yol bir dosya adi ile bitmeli: $destination" }
    if (Test-Path -LiteralPath $destination -PathType Container) { Fail "Hedef yol bir klasor: $destination" }
    if ([string]::Equals($source, $destination, [System.StringComparison]::OrdinalIgnoreCase)) {
        Fail "Kaynak ve hedef ayni dosya: $source"
    }
    $folder = Split-Path -Parent $destination
    try { [void][System.IO.Directory]::CreateDirectory($folder) } catch { Fail "Hedef klasor olusturulamadi: $folder" }
    $partial = Join-Path $folder ('.brevanto-copy.' + [guid]::NewGuid().ToString('N'))

    $consistent = $false
    $shadowUsed = $false
    try {
        for ($try = 1; $try -le 3 -and -not $consistent; $try++) {
            $before = Get-Signature $source
            try {
                Copy-Shared $source $partial
            } catch [System.IO.IOException] {
                # Held without shared reading: only a shadow copy can read it.
                Copy-FromShadow $source $partial
                $shadowUsed = $true
                $consistent = $true
                break
            } catch [System.UnauthorizedAccessException] {
                Fail "Kaynak dosya okunamiyor (izin yok): $source"
            }
            if ($before -eq (Get-Signature $source)) { $consistent = $true }
        }
        try { Move-Item -LiteralPath $partial -Destination $destination -Force } catch { Fail "Kopya yerine tasinamadi: $destination" }
    } catch {
        if ($_.Exception.Data['BrevantoMessage']) { throw }
        Fail "Dosya kopyalanamadi: ${source}: $(ConvertTo-OneLine $_.Exception.Message)"
    } finally {
        if (Test-Path -LiteralPath $partial) { Remove-Item -LiteralPath $partial -Force -ErrorAction SilentlyContinue }
    }
    Set-ResultValue 'backupFilePath' $destination
    Set-ResultValue 'consistent' $consistent
    Set-ResultValue 'shadowCopy' $shadowUsed
    if ($consistent) { return "Dosya kopyalandi: $destination" }
    return "Dosya kopyalandi ancak kaynak kopyalama sirasinda degismeye devam etti; kopya tutarsiz olabilir: $destination"
}

# ---------------------------------------------------------------- main

if (-not $ResultPath) {
    [Console]::Error.WriteLine('Kullanim: CopyLockedFile.ps1 -Mode copy -ConfigPath DOSYA -PayloadPath DOSYA -ResultPath DOSYA')
    exit 2
}
try {
    $script:Work = New-PrivateFolder
    if ($ConfigPath) { $script:Config = Read-JsonFile $ConfigPath 'Ayar' }
    if (-not $PayloadPath) { Fail 'Veri dosyasi (-PayloadPath) verilmedi.' }
    $script:Payload = Read-JsonFile $PayloadPath 'Veri'
    if ($Mode -ne 'copy') {
        $script:ExitCode = 2
        Fail "Bilinmeyen mod: $Mode (copy olmali)."
    }
    $message = Invoke-CopyMode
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
