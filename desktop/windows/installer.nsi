; The Windows installer: vandrel.exe and its side program vandrel-cli.exe side by side, a
; Start-menu shortcut and an uninstaller. An administrator installs for every user under the
; machine's program folder, anyone else for themselves under their own (/AllUsers and
; /CurrentUser choose); /D= names another folder, and an update finds the folder of the
; earlier install of the same mode. While Vandrel runs its files cannot be replaced: the user is
; asked to close it (a silent run fails with status 2 instead), and a file that could not be
; written fails the install. The uninstaller removes what was installed and nothing of the
; user's own .vandrel folder; it keeps the uninstall entry while any program file remains.
; The registered uninstall commands run the uninstaller in place (_?= names its folder), so
; their exit status is the uninstall's own: 0 once it is done, 2 when it did not happen.
;
; makensis -DVERSION=0.1.0 -DSOURCE=<folder of the three files> -DICON=<icon.ico> -DOUTFILE=<setup.exe>
; A 64-bit installer for the 64-bit programs (and one that a 64-bit-only Wine can run).
Target amd64-unicode
!define PRODUCT "Vandrel"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"

!define MULTIUSER_EXECUTIONLEVEL Highest
!define MULTIUSER_INSTALLMODE_COMMANDLINE
!define MULTIUSER_INSTALLMODE_INSTDIR "${PRODUCT}"
!define MULTIUSER_USE_PROGRAMFILES64
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_KEY "${UNINSTALL_KEY}"
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_VALUENAME "InstallLocation"
!include MultiUser.nsh
!include LogicLib.nsh
!include FileFunc.nsh

Name "${PRODUCT}"
OutFile "${OUTFILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
SetCompressor /SOLID lzma
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "${PRODUCT}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var CommandLineDir

Function .onInit
  ; The multi-user header sets the folder of the mode; a folder from /D= comes first.
  StrCpy $CommandLineDir $INSTDIR
  !insertmacro MULTIUSER_INIT
  ${If} $CommandLineDir != ""
    StrCpy $INSTDIR $CommandLineDir
  ${EndIf}
FunctionEnd

Function un.onInit
  ${un.GetParameters} $R0
  ClearErrors
  ${un.GetOptions} $R0 "/RemoveUninstaller" $R1
  ${IfNot} ${Errors}
    Call un.removeUninstaller
    Quit
  ${EndIf}
  !insertmacro MULTIUSER_UNINIT
FunctionEnd

; Run in place, the uninstaller cannot delete its own file. It then starts itself again with
; /RemoveUninstaller and without _?=: NSIS runs such a start from a copy in the temporary folder
; (one it marks for removal at the next restart), and that copy removes uninstall.exe and the
; folder once the processes running it have ended.
Function un.removeUninstallerLater
  ${If} ${FileExists} "$INSTDIR\uninstall.exe"
    Exec '"$INSTDIR\uninstall.exe" /RemoveUninstaller'
  ${EndIf}
FunctionEnd

; The copy's part, with $INSTDIR the folder of the uninstaller that started it. It waits up to
; 30 s for the file to be free; it does nothing while any program file is left, so a start by
; hand never takes an installed program's uninstaller away.
Function un.removeUninstaller
  SetOutPath "$TEMP"
  ${If} ${FileExists} "$INSTDIR\vandrel.exe"
  ${OrIf} ${FileExists} "$INSTDIR\vandrel-cli.exe"
  ${OrIf} ${FileExists} "$INSTDIR\WebView2Loader.dll"
    Return
  ${EndIf}
  ${For} $R2 1 150
    Delete "$INSTDIR\uninstall.exe"
    ${IfNot} ${FileExists} "$INSTDIR\uninstall.exe"
      ${Break}
    ${EndIf}
    Sleep 200
  ${Next}
  RMDir "$INSTDIR"
FunctionEnd

; Sets $0 to the file $R0 of the install folder when it exists and cannot be opened for
; writing: a running program's file.
!macro IN_USE_FUNCTION UN
Function ${UN}noteInUse
  ${If} ${FileExists} "$INSTDIR\$R0"
    ClearErrors
    FileOpen $1 "$INSTDIR\$R0" a
    ${If} ${Errors}
      StrCpy $0 $R0
    ${Else}
      FileClose $1
    ${EndIf}
  ${EndIf}
FunctionEnd

; Waits until no Vandrel program runs from the install folder, asking the user to close them;
; a silent run (or a user who cancels) ends with status 2.
Function ${UN}requireClosed
  retry:
  StrCpy $0 ""
  StrCpy $R0 "vandrel.exe"
  Call ${UN}noteInUse
  StrCpy $R0 "vandrel-cli.exe"
  Call ${UN}noteInUse
  ${If} $0 != ""
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Vandrel is running ($INSTDIR\$0).$\r$\nClose Vandrel and its tunnels, then choose Retry." /SD IDCANCEL IDRETRY retry
    SetErrorLevel 2
    Abort "Vandrel is running ($INSTDIR\$0): close it and try again."
  ${EndIf}
FunctionEnd
!macroend
!insertmacro IN_USE_FUNCTION ""
!insertmacro IN_USE_FUNCTION "un."

; Installs one file; one that cannot be written ends the install with status 2.
!macro INSTALL_FILE NAME
  ClearErrors
  File "${SOURCE}/${NAME}"
  ${If} ${Errors}
    SetErrorLevel 2
    Abort "Cannot write $INSTDIR\${NAME}."
  ${EndIf}
!macroend

Section "${PRODUCT}"
  Call requireClosed
  SetOutPath "$INSTDIR"
  SetOverwrite try
  !insertmacro INSTALL_FILE vandrel.exe
  !insertmacro INSTALL_FILE vandrel-cli.exe
  !insertmacro INSTALL_FILE WebView2Loader.dll
  SetOverwrite on
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\vandrel.exe"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\vandrel.exe"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  ; _?= comes last and unquoted, as NSIS reads it, spaces and all.
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode _?=$INSTDIR'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode /S _?=$INSTDIR'
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  Call un.requireClosed
  Delete "$INSTDIR\vandrel.exe"
  Delete "$INSTDIR\vandrel-cli.exe"
  Delete "$INSTDIR\WebView2Loader.dll"
  ${If} ${FileExists} "$INSTDIR\vandrel.exe"
  ${OrIf} ${FileExists} "$INSTDIR\vandrel-cli.exe"
  ${OrIf} ${FileExists} "$INSTDIR\WebView2Loader.dll"
    ; Without its entry what is left could not be uninstalled any more.
    SetErrorLevel 2
    Abort "Some files of $INSTDIR could not be removed; run the uninstaller again."
  ${EndIf}
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey SHCTX "${UNINSTALL_KEY}"
  Call un.removeUninstallerLater
SectionEnd
