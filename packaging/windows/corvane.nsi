; The Windows installer (makensis, 64-bit stub). Built by scripts/package-windows:
;   makensis -DVERSION=2.0.0 -DSTAGE=/path/to/unpacked/release -DHELPER=/path/to/corvane-setup-helper.exe
;            -DOUTFILE=/path/to/setup.exe [-DPUBLISHER=…] [-DURL=…] corvane.nsi
; (the script's path absolute: makensis works in the script's folder; VERSION has three numbers).
; -DCOMPRESSOR=zlib builds faster, for tests.
; Per user by default, without elevation, into %LOCALAPPDATA%\Programs\Corvane; per machine with
; /AllUsers (needs administrator rights) into %ProgramFiles%\Corvane; interactively a page asks
; which (for all users it starts itself again as administrator). Silent with /S.
; Before it changes anything, it stops the site services that run from the folder and looks for
; corvane.exe or corvane-cli.exe running from there (corvane-setup-helper prepare): interactively it
; asks to close them; silently, or when the answer is Cancel, it changes nothing and exits 32. The
; services it stopped start again after the install.
; An install over an earlier one removes the earlier files first (its own uninstaller, silent).
; With /AllUsers, /Service=SITE /ServiceConfig=FILE also sets up and starts the monitoring service
; of a site (corvane-cli service install SITE --config FILE); an upgrade keeps that service (stopped
; during the upgrade, registered as it was) and the uninstaller stops and removes it. /FirewallPort=N adds the inbound firewall rule "Corvane metrics"
; for TCP port N (per machine only; an upgrade keeps it, the uninstaller removes it).
; The program folder goes on the user's Path (per user) or the machine's (per machine).
; A per-machine install refuses to go where the MSI package is installed (exit 1638).
; The uninstaller removes the program's files, the shortcut, the uninstall entry, the Path entry
; and the value Corvane under the user's Run key when it starts this corvane.exe; the user's
; settings, workspace, history and CSV log live elsewhere (%APPDATA%\Corvane, the profile) and stay,
; unless asked: /RemoveUserData, or Yes to its question when not silent (a CSV log set to another
; place than the profile's corvane_log.csv stays in any case). While Corvane runs from the folder it
; removes nothing (exit 32 when started with _?=FOLDER, which waits for it).
; Exit codes: 0 done, 1 a step failed (the service), 2 cancelled, 32 Corvane is running, 87 bad
; options, 740 /AllUsers without administrator rights, 1638 the MSI package is installed.

Unicode true
Target amd64-unicode
!ifndef COMPRESSOR
!define COMPRESSOR "/SOLID lzma"
!endif
SetCompressor ${COMPRESSOR}
RequestExecutionLevel user
ManifestDPIAware true

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!ifndef VERSION | STAGE | OUTFILE | HELPER
!error "VERSION, STAGE, HELPER and OUTFILE must be defined (-DVERSION=… -DSTAGE=… -DHELPER=… -DOUTFILE=…)"
!endif
!define VERSION4 "${VERSION}.0"
!define PRODUCT "Corvane"
!ifndef PUBLISHER
!define PUBLISHER "Corvane"
!endif
!include nsDialogs.nsh
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Corvane"

; The lists of files: what to install, and what the uninstaller removes.
!tempfile LISTS
!delfile "${LISTS}"
!system '"${__FILEDIR__}/filelists.sh" "${STAGE}" "${LISTS}"' = 0

Name "${PRODUCT}"
OutFile "${OUTFILE}"
Icon "${__FILEDIR__}/../../src/app/windows/corvane.ico"
UninstallIcon "${__FILEDIR__}/../../src/app/windows/corvane.ico"
InstallDir "$LOCALAPPDATA\Programs\Corvane"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION4}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} ${VERSION} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Copyright ${PUBLISHER}"

Var AllUsers ; 1 for a per-machine install
Var RootKey  ; shown in the summary only
Var RemoveUserData ; 1 when the uninstaller also removes the user's data
Var ServiceSite    ; the site whose monitoring service this install runs, or empty
Var ServiceConfig  ; that site's file
Var FirewallPort   ; the metrics port of the firewall rule, or empty
Var ModeChosen     ; 1 when the command line named the mode (no page then)
Var Upgrade        ; 1 in the uninstaller when an install over it runs it
Var Helper         ; corvane-setup-helper.exe, unpacked for this run
Var PageAllUsers   ; the radio buttons of the mode page
Var PageCurrentUser

!define MUI_ICON "${__FILEDIR__}/../../src/app/windows/corvane.ico"
!define MUI_UNICON "${__FILEDIR__}/../../src/app/windows/corvane.ico"
; "Run Corvane" starts it through the shell (explorer), so it runs as the logged-on user even
; when this installer runs elevated.
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION RunAsUser
Page custom ModePage ModePageLeave
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; The mode from the command line (/AllUsers, /CurrentUser), the shell folders and registry root
; that go with it, and the folder of an earlier install of the same mode.
!macro CHOOSE_MODE un
Function ${un}ChooseMode
    SetRegView 64
    StrCpy $AllUsers 0
    ${GetParameters} $R0
    ClearErrors
    StrCpy $ModeChosen 0
    ${GetOptions} $R0 "/AllUsers" $R1
    ${IfNot} ${Errors}
        StrCpy $AllUsers 1
        StrCpy $ModeChosen 1
    ${EndIf}
    ClearErrors
    ${GetOptions} $R0 "/CurrentUser" $R1
    ${IfNot} ${Errors}
        StrCpy $ModeChosen 1
    ${EndIf}
    Call ${un}ApplyMode
FunctionEnd

; The shell folders and registry root of the mode in $AllUsers.
Function ${un}ApplyMode
    ${If} $AllUsers == 1
        UserInfo::GetAccountType
        Pop $R1
        ${If} $R1 != "Admin"
            MessageBox MB_ICONSTOP "Installing for all users needs administrator rights: start it again as administrator." /SD IDOK
            SetErrorLevel 740 ; ERROR_ELEVATION_REQUIRED
            Quit
        ${EndIf}
        SetShellVarContext all
        StrCpy $RootKey "HKLM"
    ${Else}
        SetShellVarContext current
        StrCpy $RootKey "HKCU"
    ${EndIf}
FunctionEnd
!macroend
!insertmacro CHOOSE_MODE ""
!insertmacro CHOOSE_MODE "un."

Function .onInit
    ; The default folder, unless /D= named another one (compared before the mode changes the
    ; meaning of $LOCALAPPDATA).
    StrCpy $R3 0
    ${If} $INSTDIR == "$LOCALAPPDATA\Programs\Corvane"
    ${OrIf} $INSTDIR == ""
        StrCpy $R3 1
    ${EndIf}
    Call ChooseMode
    ${If} $R3 == 1
        Call DefaultFolder
    ${EndIf}

    ${GetParameters} $R0
    ${GetOptions} $R0 "/Service=" $ServiceSite
    ${GetOptions} $R0 "/ServiceConfig=" $ServiceConfig
    ${GetOptions} $R0 "/FirewallPort=" $FirewallPort
    ClearErrors
    ${If} $FirewallPort != ""
        ${If} $AllUsers != 1
            MessageBox MB_ICONSTOP "/FirewallPort=N needs /AllUsers." /SD IDOK
            SetErrorLevel 87 ; ERROR_INVALID_PARAMETER
            Quit
        ${EndIf}
    ${ElseIf} $AllUsers == 1
        ReadRegStr $FirewallPort HKLM "${UNINSTALL_KEY}" "FirewallPort"
    ${EndIf}
    ${If} $ServiceSite != ""
        ${If} $AllUsers != 1
        ${OrIf} $ServiceConfig == ""
            MessageBox MB_ICONSTOP "/Service=SITE needs /AllUsers and /ServiceConfig=FILE (the site's file)." /SD IDOK
            SetErrorLevel 87 ; ERROR_INVALID_PARAMETER
            Quit
        ${EndIf}
    ${ElseIf} $AllUsers == 1
        ; An upgrade keeps the service of the earlier install.
        ReadRegStr $ServiceSite HKLM "${UNINSTALL_KEY}" "ServiceSite"
        ReadRegStr $ServiceConfig HKLM "${UNINSTALL_KEY}" "ServiceConfig"
    ${EndIf}
FunctionEnd

; The folder of an earlier install of the mode, else the mode's default.
Function DefaultFolder
    ${If} $AllUsers == 1
        ReadRegStr $R2 HKLM "${UNINSTALL_KEY}" "InstallLocation"
        ${If} $R2 == ""
            StrCpy $R2 "$PROGRAMFILES64\Corvane"
        ${EndIf}
    ${Else}
        ReadRegStr $R2 HKCU "${UNINSTALL_KEY}" "InstallLocation"
        ${If} $R2 == ""
            StrCpy $R2 "$LOCALAPPDATA\Programs\Corvane"
        ${EndIf}
    ${EndIf}
    StrCpy $INSTDIR $R2
FunctionEnd

; Interactive, without /AllUsers or /CurrentUser on the command line: for me, or for everyone.
Function ModePage
    ${If} $ModeChosen == 1
        Abort
    ${EndIf}
    !insertmacro MUI_HEADER_TEXT "Choose Users" "Choose for which users to install ${PRODUCT}."
    nsDialogs::Create 1018
    Pop $R0
    ${NSD_CreateLabel} 0 0 100% 24u "Install ${PRODUCT} only for you, or for every user of this computer (the site services and the firewall rule need the latter)."
    Pop $R0
    ${NSD_CreateRadioButton} 10u 34u 100% 12u "Only for me (no administrator rights needed)"
    Pop $PageCurrentUser
    ${NSD_CreateRadioButton} 10u 52u 100% 12u "For all users of this computer (needs administrator rights)"
    Pop $PageAllUsers
    ${If} $AllUsers == 1
        ${NSD_Check} $PageAllUsers
    ${Else}
        ${NSD_Check} $PageCurrentUser
    ${EndIf}
    nsDialogs::Show
FunctionEnd

Function ModePageLeave
    ${NSD_GetState} $PageAllUsers $R0
    ${If} $R0 == ${BST_CHECKED}
        UserInfo::GetAccountType
        Pop $R1
        ${If} $R1 != "Admin"
            ; Once more as administrator, for all users; this run ends.
            ExecShell "runas" "$EXEPATH" "/AllUsers"
            Quit
        ${EndIf}
        StrCpy $AllUsers 1
    ${Else}
        StrCpy $AllUsers 0
    ${EndIf}
    Call ApplyMode
    Call DefaultFolder
FunctionEnd

Function RunAsUser
    Exec '"$WINDIR\explorer.exe" "$INSTDIR\corvane.exe"'
FunctionEnd

; Unpacks the helper and runs `prepare`: 0 when nothing of the folder runs any more.
!macro PREPARE un
Function ${un}Prepare
    InitPluginsDir
    SetOutPath "$PLUGINSDIR"
    File /oname=corvane-setup-helper.exe "${HELPER}"
    SetOutPath "$INSTDIR"
    StrCpy $Helper "$PLUGINSDIR\corvane-setup-helper.exe"
    ${If} ${Silent}
        ExecWait '"$Helper" prepare "$INSTDIR" --quiet' $R0
    ${Else}
        ExecWait '"$Helper" prepare "$INSTDIR"' $R0
    ${EndIf}
    ${If} $R0 == 32
        DetailPrint "Corvane is running from $INSTDIR: nothing was changed."
        MessageBox MB_ICONEXCLAMATION "Corvane is still running from $INSTDIR: nothing was changed." /SD IDOK
        SetErrorLevel 32
        Quit
    ${EndIf}
FunctionEnd
!macroend
!insertmacro PREPARE ""
!insertmacro PREPARE "un."

Function un.onInit
    Call un.ChooseMode
    StrCpy $RemoveUserData 0
    StrCpy $Upgrade 0
    ${GetParameters} $R0
    ClearErrors
    ${GetOptions} $R0 "/Upgrade" $R1
    ${IfNot} ${Errors}
        StrCpy $Upgrade 1
    ${EndIf}
    ClearErrors
    ${GetOptions} $R0 "/RemoveUserData" $R1
    ${IfNot} ${Errors}
        StrCpy $RemoveUserData 1
    ${ElseIf} $Upgrade == 1
    ${ElseIfNot} ${Silent}
        MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
            "Also remove your settings, targets, history and CSV log?$\r$\n(Choose No to keep them for a later install.)" \
            IDNO +2
        StrCpy $RemoveUserData 1
    ${EndIf}
FunctionEnd

; Registers and starts the site's service; the uninstall entry remembers it for upgrades and the
; uninstaller. A failure is reported and fails the install (exit code 1).
Function SetUpService
    DetailPrint "Setting up the service corvane-monitor-$ServiceSite"
    ExecWait '"$INSTDIR\corvane-cli.exe" service install "$ServiceSite" --config "$ServiceConfig"' $R0
    ${If} $R0 == 0
        WriteRegStr HKLM "${UNINSTALL_KEY}" "ServiceSite" "$ServiceSite"
        WriteRegStr HKLM "${UNINSTALL_KEY}" "ServiceConfig" "$ServiceConfig"
        ExecWait '"$INSTDIR\corvane-cli.exe" service start "$ServiceSite"' $R0
    ${EndIf}
    ${If} $R0 != 0
        MessageBox MB_ICONEXCLAMATION "The service corvane-monitor-$ServiceSite could not be set up (corvane-cli exit code $R0)." /SD IDOK
        SetErrorLevel 1
    ${EndIf}
FunctionEnd

Section "Corvane"
    ; The MSI package and this installer keep apart: one per-machine install of Corvane.
    ${If} $AllUsers == 1
        ReadRegStr $R0 HKLM "Software\Corvane\Installer" "MsiInstallDir"
        ${If} $R0 != ""
            MessageBox MB_ICONSTOP "Corvane is installed for all users by its MSI package, in $R0.$\r$\nRemove that first (Apps > Installed apps, or msiexec /x), then run this setup again." /SD IDOK
            SetErrorLevel 1638 ; ERROR_PRODUCT_VERSION: another version of the product is installed
            Quit
        ${EndIf}
    ${EndIf}
    Call Prepare
    ; An earlier version here: its uninstaller removes its files (and keeps the user's data).
    ${If} ${FileExists} "$INSTDIR\uninstall.exe"
        DetailPrint "Removing the earlier version in $INSTDIR"
        ${If} $AllUsers == 1
            ExecWait '"$INSTDIR\uninstall.exe" /S /AllUsers /Upgrade _?=$INSTDIR' $R0
        ${Else}
            ExecWait '"$INSTDIR\uninstall.exe" /S /Upgrade _?=$INSTDIR' $R0
        ${EndIf}
        ${If} $R0 == 32
            ExecWait '"$Helper" resume'
            SetErrorLevel 32
            Quit
        ${EndIf}
        Delete "$INSTDIR\uninstall.exe"
    ${EndIf}

    SetOverwrite on
    !include "${LISTS}/install.nsh"
    WriteUninstaller "$INSTDIR\uninstall.exe"
    CreateShortcut "$SMPROGRAMS\Corvane.lnk" "$INSTDIR\corvane.exe" "" "$INSTDIR\corvane.exe" 0 \
        SW_SHOWNORMAL "" "Corvane network path monitor"

    ${GetSize} "$INSTDIR" "/S=0K" $R0 $R1 $R2
    IntFmt $R0 "0x%08X" $R0
    ${If} $AllUsers == 1
        StrCpy $R3 '"$INSTDIR\uninstall.exe" /AllUsers'
        SetRegView 64
        WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
        WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
        WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
        WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\corvane.exe,0"
        WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
        WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" "$R3"
        WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" "$R3 /S"
        WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $R0
        WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
        WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
        !ifdef URL
        WriteRegStr HKLM "${UNINSTALL_KEY}" "URLInfoAbout" "${URL}"
        !endif
        ${If} $ServiceSite != ""
            ; Kept by an upgrade (its program is this folder's corvane-cli.exe): the helper stopped
            ; it and starts it again below.
            ReadRegStr $R0 HKLM "SYSTEM\CurrentControlSet\Services\corvane-monitor-$ServiceSite" "ImagePath"
            ${If} $R0 != ""
                DetailPrint "Keeping the service corvane-monitor-$ServiceSite"
                WriteRegStr HKLM "${UNINSTALL_KEY}" "ServiceSite" "$ServiceSite"
                WriteRegStr HKLM "${UNINSTALL_KEY}" "ServiceConfig" "$ServiceConfig"
            ${Else}
                Call SetUpService
            ${EndIf}
        ${EndIf}
        ${If} $FirewallPort != ""
            ExecWait '"$Helper" firewall add $FirewallPort' $R0
            ${If} $R0 == 0
                WriteRegStr HKLM "${UNINSTALL_KEY}" "FirewallPort" "$FirewallPort"
            ${Else}
                MessageBox MB_ICONEXCLAMATION "The firewall rule for TCP port $FirewallPort could not be added (exit code $R0)." /SD IDOK
                SetErrorLevel 1
            ${EndIf}
        ${EndIf}
        ExecWait '"$Helper" path add "$INSTDIR" machine'
    ${Else}
        StrCpy $R3 '"$INSTDIR\uninstall.exe"'
        WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
        WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
        WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
        WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\corvane.exe,0"
        WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
        WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" "$R3"
        WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" "$R3 /S"
        WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $R0
        WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
        WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
        !ifdef URL
        WriteRegStr HKCU "${UNINSTALL_KEY}" "URLInfoAbout" "${URL}"
        !endif
        ExecWait '"$Helper" path add "$INSTDIR" user'
    ${EndIf}
    ; The services that were stopped for the upgrade run the new program.
    ExecWait '"$Helper" resume'
    DetailPrint "Installed for $RootKey in $INSTDIR"
SectionEnd

Section "Uninstall"
    Call un.Prepare
    ; The site's service first: its program is one of the files. An upgrade keeps it.
    ${If} $AllUsers == 1
    ${AndIf} $Upgrade != 1
        SetRegView 64
        ReadRegStr $R0 HKLM "${UNINSTALL_KEY}" "ServiceSite"
        ${If} $R0 != ""
            DetailPrint "Removing the service corvane-monitor-$R0"
            ExecWait '"$INSTDIR\corvane-cli.exe" service stop "$R0"'
            ExecWait '"$INSTDIR\corvane-cli.exe" service uninstall "$R0"'
        ${EndIf}
    ${EndIf}
    ${If} $Upgrade != 1
        ; The services prepare stopped ran this program: nothing to start again (an upgrade
        ; starts them once its files are in place).
        DeleteRegValue HKLM "Software\Corvane\Installer" "StoppedServices"
        ExecWait '"$Helper" remove-run "$INSTDIR"'
        ${If} $AllUsers == 1
            ReadRegStr $R0 HKLM "${UNINSTALL_KEY}" "FirewallPort"
            ${If} $R0 != ""
                ExecWait '"$Helper" firewall remove'
            ${EndIf}
            ExecWait '"$Helper" path remove "$INSTDIR" machine'
        ${Else}
            ExecWait '"$Helper" path remove "$INSTDIR" user'
        ${EndIf}
    ${EndIf}
    !include "${LISTS}/uninstall.nsh"
    Delete "$INSTDIR\uninstall.exe"
    SetOutPath "$TEMP"
    RMDir "$INSTDIR"
    Delete "$SMPROGRAMS\Corvane.lnk"
    ${If} $AllUsers == 1
        SetRegView 64
        DeleteRegKey HKLM "${UNINSTALL_KEY}"
    ${Else}
        DeleteRegKey HKCU "${UNINSTALL_KEY}"
    ${EndIf}
    ; The data of the user who runs the uninstaller, also after a per-machine install.
    ${If} $RemoveUserData == 1
        SetShellVarContext current
        RMDir /r "$APPDATA\Corvane"
        Delete "$PROFILE\corvane_log.csv"
    ${EndIf}
SectionEnd
