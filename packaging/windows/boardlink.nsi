; The agent's setup program for Windows: a per-user install that needs no
; administrator. scripts/windows builds it with
;   makensis -DVERSION=x.y.z -DSTAGE=<folder with the agent and its DLLs> -DOUTFILE=<setup.exe>
;
; A school deploys it silently, with a lab's compile server and its token:
;   boardlink-setup-x.y.z.exe /S /COMPILEHOST=lab-server.school /TOKENFILE=\\share\lab-token
; which writes them into the agent's settings file of the user it runs for.

!include "FileFunc.nsh"
!include "LogicLib.nsh"

!ifndef VERSION
  !error "VERSION is not defined"
!endif
!ifndef STAGE
  !error "STAGE is not defined"
!endif
!ifndef OUTFILE
  !define OUTFILE "boardlink-setup-${VERSION}.exe"
!endif

!define APP "boardlink"
!define EXE "boardlink-agent.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; Where the agent reads its settings: Qt's generic config folder on Windows.
!define SETTINGS_DIR "$LOCALAPPDATA\boardlink"

Name "${APP} ${VERSION}"
OutFile "${OUTFILE}"
Unicode true
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\${APP}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
SetCompressor /SOLID lzma
ShowInstDetails show

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "boardlink"
  SetShellVarContext current
  ; A running agent would keep its files locked.
  nsExec::Exec 'taskkill /IM ${EXE} /F'
  SetOutPath "$INSTDIR"
  File /r "${STAGE}\*.*"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "$SMPROGRAMS\${APP}"
  CreateShortcut "$SMPROGRAMS\${APP}\${APP}.lnk" "$INSTDIR\${EXE}" "--tray"
  CreateShortcut "$SMPROGRAMS\${APP}\Uninstall ${APP}.lnk" "$INSTDIR\uninstall.exe"
  ; The tray's Start at login turns this same value on and off.
  WriteRegStr HKCU "${RUN_KEY}" "${APP}" '"$INSTDIR\${EXE}" --tray'

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  Call WritePreset
SectionEnd

; /COMPILEHOST=host and /TOKENFILE=file, from the command line, into the
; user's settings file. The token is copied beside it, so a share that goes
; away later leaves the agent working.
Function WritePreset
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/COMPILEHOST=" $R1
  ${IfNot} ${Errors}
  ${AndIf} $R1 != ""
    CreateDirectory "${SETTINGS_DIR}"
    WriteINIStr "${SETTINGS_DIR}\agent.ini" "General" "compile-host" "$R1"
    DetailPrint "compile-host=$R1"
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/TOKENFILE=" $R2
  ${IfNot} ${Errors}
  ${AndIf} $R2 != ""
    ${IfNot} ${FileExists} "$R2"
      DetailPrint "token file $R2 does not exist"
      SetErrorLevel 2
      Abort "token file $R2 does not exist"
    ${EndIf}
    CreateDirectory "${SETTINGS_DIR}"
    CopyFiles /SILENT "$R2" "${SETTINGS_DIR}\compile-token"
    WriteINIStr "${SETTINGS_DIR}\agent.ini" "General" "compile-token-file" "${SETTINGS_DIR}\compile-token"
    DetailPrint "compile-token-file=${SETTINGS_DIR}\compile-token"
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetShellVarContext current
  nsExec::Exec 'taskkill /IM ${EXE} /F'
  DeleteRegValue HKCU "${RUN_KEY}" "${APP}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Delete "$SMPROGRAMS\${APP}\${APP}.lnk"
  Delete "$SMPROGRAMS\${APP}\Uninstall ${APP}.lnk"
  RMDir "$SMPROGRAMS\${APP}"
  ; The user's settings and log stay, as a reinstall expects them.
  RMDir /r "$INSTDIR"
SectionEnd
