; The Windows installer (makensis, 64-bit stub). Built by scripts/package-windows:
;   makensis -DVERSION=2.0 -DSTAGE=/path/to/unpacked/release -DOUTFILE=/path/to/setup.exe corvane.nsi
; (the script's path absolute: makensis works in the script's folder). -DCOMPRESSOR=zlib builds
; faster, for tests.
; Per user by default, without elevation, into %LOCALAPPDATA%\Programs\Corvane; per machine with
; /AllUsers (needs administrator rights) into %ProgramFiles%\Corvane. Silent with /S.
; An install over an earlier one removes the earlier files first (its own uninstaller, silent).
; With /AllUsers, /Service=SITE /ServiceConfig=FILE also sets up and starts the monitoring service
; of a site (corvane-cli service install SITE --config FILE); an upgrade keeps that service and the
; uninstaller stops and removes it.
; The uninstaller removes the program's files, the shortcut and the uninstall entry; the user's
; settings, workspace, history and CSV log live elsewhere (%APPDATA%\Corvane, the profile) and stay,
; unless asked: /RemoveUserData, or Yes to its question when not silent (a CSV log set to another
; place than the profile's corvane_log.csv stays in any case).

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

!ifndef VERSION | STAGE | OUTFILE
!error "VERSION, STAGE and OUTFILE must be defined (-DVERSION=… -DSTAGE=… -DOUTFILE=…)"
!endif
!ifndef VERSION4
!define VERSION4 "${VERSION}.0.0"
!endif
!define PRODUCT "Corvane"
!define PUBLISHER "Corvane"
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
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

Var AllUsers ; 1 for a per-machine install
Var RootKey  ; shown in the summary only
Var RemoveUserData ; 1 when the uninstaller also removes the user's data
Var ServiceSite    ; the site whose monitoring service this install runs, or empty
Var ServiceConfig  ; that site's file

!define MUI_ICON "${__FILEDIR__}/../../src/app/windows/corvane.ico"
!define MUI_UNICON "${__FILEDIR__}/../../src/app/windows/corvane.ico"
!define MUI_FINISHPAGE_RUN "$INSTDIR\corvane.exe"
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
    ${GetOptions} $R0 "/AllUsers" $R1
    ${IfNot} ${Errors}
        StrCpy $AllUsers 1
    ${EndIf}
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
    ${If} $R3 == 1
        StrCpy $INSTDIR $R2
    ${EndIf}

    ${GetParameters} $R0
    ${GetOptions} $R0 "/Service=" $ServiceSite
    ${GetOptions} $R0 "/ServiceConfig=" $ServiceConfig
    ClearErrors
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

Function un.onInit
    Call un.ChooseMode
    StrCpy $RemoveUserData 0
    ${GetParameters} $R0
    ClearErrors
    ${GetOptions} $R0 "/RemoveUserData" $R1
    ${IfNot} ${Errors}
        StrCpy $RemoveUserData 1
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
    ; An earlier version here: its uninstaller removes its files (and keeps the user's data).
    ${If} ${FileExists} "$INSTDIR\uninstall.exe"
        DetailPrint "Removing the earlier version in $INSTDIR"
        ${If} $AllUsers == 1
            ExecWait '"$INSTDIR\uninstall.exe" /S /AllUsers _?=$INSTDIR'
        ${Else}
            ExecWait '"$INSTDIR\uninstall.exe" /S _?=$INSTDIR'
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
        ${If} $ServiceSite != ""
            Call SetUpService
        ${EndIf}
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
    ${EndIf}
    DetailPrint "Installed for $RootKey in $INSTDIR"
SectionEnd

Section "Uninstall"
    ; The site's service first: its program is one of the files.
    ${If} $AllUsers == 1
        SetRegView 64
        ReadRegStr $R0 HKLM "${UNINSTALL_KEY}" "ServiceSite"
        ${If} $R0 != ""
            DetailPrint "Removing the service corvane-monitor-$R0"
            ExecWait '"$INSTDIR\corvane-cli.exe" service stop "$R0"'
            ExecWait '"$INSTDIR\corvane-cli.exe" service uninstall "$R0"'
        ${EndIf}
    ${EndIf}
    !include "${LISTS}/uninstall.nsh"
    Delete "$INSTDIR\uninstall.exe"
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
