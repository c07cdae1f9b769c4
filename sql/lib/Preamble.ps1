# ---------------------------------------------------------------- common part
# (the same in every script of this folder: the build assembles it in, each script stands alone)

$script:Result = [ordered]@{ success = $false; message = '' }
$script:ExitCode = 1
$script:Work = $null

function Fail([string]$Message) {
    $e = New-Object System.Exception $Message
    $e.Data['BrevantoMessage'] = $true
    throw $e
}

function Set-ResultValue([string]$Key, $Value) {
    $script:Result[$Key] = $Value
}

function Write-Result([bool]$Success, [string]$Message) {
    $script:Result['success'] = $Success
    $script:Result['message'] = $Message
    $json = ConvertTo-Json -InputObject $script:Result -Depth 6 -Compress
    [System.IO.File]::WriteAllText($ResultPath, $json, (New-Object System.Text.UTF8Encoding($false)))
}

function New-PrivateFolder {
    # Only the account running the script (and nobody through inheritance) may enter it.
    $path = Join-Path ([System.IO.Path]::GetTempPath()) ('brevanto.' + [guid]::NewGuid().ToString('N'))
    $acl = New-Object System.Security.AccessControl.DirectorySecurity
    $acl.SetAccessRuleProtection($true, $false)
    $me = [System.Security.Principal.WindowsIdentity]::GetCurrent().User
    $rule = New-Object System.Security.AccessControl.FileSystemAccessRule($me, 'FullControl',
        'ContainerInherit,ObjectInherit', 'None', 'Allow')
    $acl.AddAccessRule($rule)
    [void][System.IO.Directory]::CreateDirectory($path, $acl)
    return $path
}

function Read-JsonFile([string]$Path, [string]$Label) {
    if (-not $Path -or -not (Test-Path -LiteralPath $Path -PathType Leaf)) {
        Fail "$Label dosyasi bulunamadi: $Path"
    }
    $text = [System.IO.File]::ReadAllText($Path, [System.Text.Encoding]::UTF8)
    if ($text.Length -gt 0 -and $text[0] -eq [char]0xFEFF) { $text = $text.Substring(1) }
    try {
        $value = ConvertFrom-Json -InputObject $text
    } catch {
        Fail "$Label dosyasi gecerli bir JSON nesnesi degil: $($_.Exception.Message)"
    }
    if ($null -eq $value -or $value -isnot [System.Management.Automation.PSCustomObject]) {
        Fail "$Label dosyasi gecerli bir JSON nesnesi degil: tek bir JSON nesnesi bekleniyordu"
    }
    return $value
}

function Get-Text($Object, [string]$Name) {
    $p = $Object.PSObject.Properties[$Name]
    if ($null -eq $p -or $null -eq $p.Value) { return '' }
    if ($p.Value -is [bool]) { if ($p.Value) { return 'true' } else { return 'false' } }
    return [string]$p.Value
}

function Get-TrimmedText($Object, [string]$Name) {
    return (Get-Text $Object $Name).Trim()
}

function Get-Flag($Object, [string]$Name) {
    return (Get-Text $Object $Name).ToLowerInvariant() -eq 'true'
}

function Test-ControlCharacter([string]$Text) {
    return $Text -match '[\x00-\x1f\x7f]'
}

function ConvertTo-OneLine([string]$Text) {
    return (($Text -replace '\s+', ' ').Trim())
}

# Quotes arguments so that the C runtime of the started program reads back the same strings.
function ConvertTo-ArgumentString([string[]]$Arguments) {
    $parts = foreach ($a in $Arguments) {
        if ($a -ne '' -and $a -notmatch '[\s"]') { $a; continue }
        $sb = New-Object System.Text.StringBuilder
        [void]$sb.Append('"')
        $slashes = 0
        foreach ($ch in $a.ToCharArray()) {
            if ($ch -eq '\') { $slashes++; continue }
            if ($ch -eq '"') {
                [void]$sb.Append('\' * ($slashes * 2 + 1)).Append('"')
            } else {
                [void]$sb.Append('\' * $slashes).Append($ch)
            }
            $slashes = 0
        }
        [void]$sb.Append('\' * ($slashes * 2)).Append('"')
        $sb.ToString()
    }
    return ($parts -join ' ')
}

# Runs a program without a window; Environment adds (or with $null removes) variables of
# the child only.
function Invoke-Tool([string]$FilePath, [string[]]$Arguments, [hashtable]$Environment, [System.Text.Encoding]$Encoding) {
    $psi = New-Object System.Diagnostics.ProcessStartInfo
    $psi.FileName = $FilePath
    $psi.Arguments = ConvertTo-ArgumentString $Arguments
    $psi.UseShellExecute = $false
    $psi.CreateNoWindow = $true
    $psi.RedirectStandardInput = $true
    $psi.RedirectStandardOutput = $true
    $psi.RedirectStandardError = $true
    if ($Encoding) {
        $psi.StandardOutputEncoding = $Encoding
        $psi.StandardErrorEncoding = $Encoding
    }
    if ($Environment) {
        foreach ($k in $Environment.Keys) {
            if ($null -eq $Environment[$k]) { [void]$psi.EnvironmentVariables.Remove($k) }
            else { $psi.EnvironmentVariables[$k] = [string]$Environment[$k] }
        }
    }
    $p = [System.Diagnostics.Process]::Start($psi)
    try {
        $p.StandardInput.Close()
        $out = $p.StandardOutput.ReadToEndAsync()
        $err = $p.StandardError.ReadToEndAsync()
        $p.WaitForExit()
        return [pscustomobject]@{ ExitCode = $p.ExitCode; StdOut = $out.Result; StdErr = $err.Result }
    } finally {
        $p.Dispose()
    }
}
