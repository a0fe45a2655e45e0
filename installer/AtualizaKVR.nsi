; The workstation's installer: the program into Program Files, the package
; folder with its workstation files, the settings file, the start at every
; logon, and an uninstaller. Runs with a page for the values, or silently
; for a whole office:
;   AtualizaKVR-setup.exe /S /PASTA=C:\KVR\ /SERVIDOR=srv /BANCO=C:\KVR\KVR.FDB
;     /USUARIO=SYSDBA /SENHA=... [/ABRIR=nao] [/ARQUIVADOR=path] [/LOG=file]
;     [/PROXY=...] [/PROXYUSER=...] [/PROXYPASSWORD=...] [/NOPROXY=...] [/PASTACOMPARTILHADA=...]
; A silent install that cannot go on ends with exit code 2 and a line in the
; log, never with a dialog.
;
; scripts/windows builds it: makensis -DVERSION=... -DSOURCE=<the Windows
; package folder> -DPACKAGE_DIR=<the build's package folder> -DOUTFILE=...

; A 64-bit installer: Program Files and the registry as the 64-bit updater sees them.
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include "FileFunc.nsh"
!include "TextFunc.nsh"
!include "LogicLib.nsh"
!include "nsDialogs.nsh"
!include "x64.nsh"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\AtualizaKVR"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"

Name "AtualizaKVR ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\AtualizaKVR"
VIProductVersion "${VERSION}.0.0"
VIAddVersionKey "ProductName" "AtualizaKVR"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "TORVALISK"
VIAddVersionKey "FileDescription" "AtualizaKVR setup"
VIAddVersionKey "LegalCopyright" "TORVALISK"

Var Pasta
Var Servidor
Var Banco
Var Usuario
Var Senha
Var Abrir
Var AbrirGiven
Var Arquivador
Var LogFile
Var Proxy
Var ProxyUser
Var ProxyPassword
Var NoProxy
Var Compartilhada
Var Problem
Var PastaField
Var ServidorField
Var BancoField
Var UsuarioField
Var SenhaField
Var NaoBox
Var Seen
Var Controls

Page custom ValuesPage ValuesPageLeave
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Appends a line to the install log.
!macro LogLine text
  Push $9
  FileOpen $9 "$LogFile" a
  ${If} $9 != ""
    FileSeek $9 0 END
    FileWrite $9 "${text}$\r$\n"
    FileClose $9
  ${EndIf}
  Pop $9
!macroend

; A one-line workstation file, in the ANSI code page with CR LF; a file
; that cannot be written whole ends the install with exit code 2.
!macro WriteLine file text
  ClearErrors
  FileOpen $9 "${file}" w
  FileWrite $9 "${text}$\r$\n"
  FileClose $9
  !insertmacro Written "${file}"
!macroend

; Ends the install when the last writes set the error flag.
!macro Written file
  ${If} ${Errors}
    !insertmacro LogLine "AtualizaKVR ${VERSION} setup: not installed: cannot write ${file}"
    SetErrorLevel 2
    Abort "cannot write ${file}"
  ${EndIf}
!macroend

; A value of the settings file's [AtualizaKVR] section, written into the
; settings file there when it was given, keeping everything else in it.
!macro KeepSetting key value
  ${If} ${value} != ""
    ClearErrors
    WriteINIStr "$INSTDIR\ConexaoTorvalisk.ini" "AtualizaKVR" "${key}" "${value}"
    !insertmacro Written "$INSTDIR\ConexaoTorvalisk.ini"
  ${EndIf}
!macroend

; The command line split as Windows splits it (CommandLineToArgvW): each
; /NAME=value is one argument, taken only at its start, with quotes and
; backslashes by Windows' rules. An option given twice, one the installer
; does not know, or a value longer than it can hold leaves $Problem set.
Function ReadOptions
  StrCpy $Seen "|"
  System::Call 'kernel32::GetCommandLineW() p .r0'
  System::Call 'shell32::CommandLineToArgvW(p r0, *i .r1) p .r2'
  ${If} $2 == 0
    StrCpy $Problem "the command line cannot be read"
    Return
  ${EndIf}
  StrCpy $3 1  ; the first is the installer itself
  ${DoWhile} $3 < $1
    IntPtrOp $4 $3 * 8
    IntPtrOp $4 $2 + $4
    System::Call '*$4(p .r5)'
    System::Call 'kernel32::lstrlenW(p r5) i .r6'
    ${If} $6 >= ${NSIS_MAX_STRLEN}
      System::Call '*$5(&w40 .r7)'
      Push $7
      Call OptionName
      Pop $7
      StrCpy $Problem "the value of $7 is longer than the installer can hold ($6 characters)"
      ${Break}
    ${EndIf}
    System::Call '*$5(&w${NSIS_MAX_STRLEN} .r7)'
    Push $7
    Call TakeOption
    ${If} $Problem != ""
      ${Break}
    ${EndIf}
    IntOp $3 $3 + 1
  ${Loop}
  System::Call 'kernel32::LocalFree(p r2)'
FunctionEnd

; "/NAME=" of an argument (on the stack), or the argument when it has no "=".
Function OptionName
  Exch $0
  Push $1
  Push $2
  StrCpy $1 0
  ${Do}
    StrCpy $2 $0 1 $1
    ${If} $2 == ""
      ${Break}
    ${EndIf}
    IntOp $1 $1 + 1
    ${If} $2 == "="
      StrCpy $0 $0 $1
      ${Break}
    ${EndIf}
  ${Loop}
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; One option: its value into its variable.
!macro Option name var
  ${ElseIf} $8 == "${name}"
    StrCpy ${var} $9
!macroend
Function TakeOption
  Exch $7
  Push $8
  Push $9
  Push $7
  Call OptionName
  Pop $8
  StrLen $9 $8
  StrCpy $9 $7 "" $9
  ${If} $8 == "/S"
  ${OrIf} $8 == "/NCRC"
  ${OrIf} $8 == "/D="
    ; NSIS's own
  ${Else}
    StrCpy $R5 "|$8|"
    System::Call 'shlwapi::StrStrIW(w "$Seen", w R5) p .R1'
    ${If} $R1 != 0
      StrCpy $Problem "the option $8 is given more than once"
      Goto done
    ${EndIf}
    StrCpy $Seen "$Seen$8|"
    ${If} 0 = 1
    !insertmacro Option "/PASTA=" $Pasta
    !insertmacro Option "/SERVIDOR=" $Servidor
    !insertmacro Option "/BANCO=" $Banco
    !insertmacro Option "/USUARIO=" $Usuario
    !insertmacro Option "/SENHA=" $Senha
    !insertmacro Option "/ABRIR=" $Abrir
      StrCpy $AbrirGiven 1
    !insertmacro Option "/ARQUIVADOR=" $Arquivador
    !insertmacro Option "/LOG=" $LogFile
    !insertmacro Option "/PROXY=" $Proxy
    !insertmacro Option "/PROXYUSER=" $ProxyUser
    !insertmacro Option "/PROXYPASSWORD=" $ProxyPassword
    !insertmacro Option "/NOPROXY=" $NoProxy
    !insertmacro Option "/PASTACOMPARTILHADA=" $Compartilhada
    ${Else}
      StrCpy $Problem "unknown option $8"
    ${EndIf}
  ${EndIf}
  done:
  Pop $9
  Pop $8
  Pop $7
FunctionEnd

; A value that goes into a workstation file or the settings file: one line,
; in the ANSI code page as the updater reads it back. $Problem names the
; option otherwise.
!macro CheckValue name value
  StrCpy $R9 $Controls
  StrCpy $R5 ${value}
  System::Call 'shlwapi::StrPBrkW(w R5, w R9) p .R8'
  ${If} $R8 != 0
    StrCpy $Problem "the value of ${name} holds a control character (a line break, a tab)"
    Return
  ${EndIf}
  System::Alloc 8192
  Pop $R7
  System::Call 'kernel32::WideCharToMultiByte(i 0, i 0x400, w R5, i -1, p R7, i 8192, p 0, *i 0 R6) i .R8'
  System::Free $R7
  ${If} $R8 = 0
  ${OrIf} $R6 <> 0
    StrCpy $Problem "the value of ${name} has a character the system's code page cannot hold"
    Return
  ${EndIf}
!macroend

; The first line of a workstation file of an earlier install, empty when none.
Function EarlierLine
  Exch $0
  Push $1
  StrCpy $1 ""
  ClearErrors
  FileOpen $0 "${PACKAGE_DIR}Versoes\$0" r
  ${IfNot} ${Errors}
    FileRead $0 $1
    FileClose $0
  ${EndIf}
  ${TrimNewLines} "$1" $1
  StrCpy $0 $1
  Pop $1
  Exch $0
FunctionEnd

Function .onInit
  SetRegView 64
  StrCpy $INSTDIR "$PROGRAMFILES64\AtualizaKVR"
  StrCpy $Controls ""
  StrCpy $0 1
  ${DoWhile} $0 < 32
    IntFmt $1 "%c" $0
    StrCpy $Controls "$Controls$1"
    IntOp $0 $0 + 1
  ${Loop}
  IntFmt $1 "%c" 127
  StrCpy $Controls "$Controls$1"
  StrCpy $Problem ""
  Call ReadOptions
  ClearErrors
  ${If} $LogFile == ""
    StrCpy $LogFile "$TEMP\AtualizaKVR-setup.log"
  ${EndIf}
  ; The page shows what an earlier install has, so that accepting it keeps it.
  ${IfNot} ${Silent}
    ${If} $Pasta == ""
      Push "descompactapasta.txt"
      Call EarlierLine
      Pop $Pasta
    ${EndIf}
    ${If} $AbrirGiven != 1
      Push "abrirKVR.txt"
      Call EarlierLine
      Pop $Abrir
    ${EndIf}
    ${If} $Servidor == ""
      ReadINIStr $Servidor "$INSTDIR\ConexaoTorvalisk.ini" "ConexaoTorvalisk" "Hostname"
      ReadINIStr $Banco "$INSTDIR\ConexaoTorvalisk.ini" "ConexaoTorvalisk" "Database"
      ReadINIStr $Usuario "$INSTDIR\ConexaoTorvalisk.ini" "ConexaoTorvalisk" "User"
      ReadINIStr $Senha "$INSTDIR\ConexaoTorvalisk.ini" "ConexaoTorvalisk" "Password"
    ${EndIf}
  ${EndIf}
  ${If} $Usuario == ""
    StrCpy $Usuario "SYSDBA"
  ${EndIf}
  ${If} ${Silent}
  ${OrIf} $Problem != ""
    ${If} $Problem == ""
      Call Validate
    ${EndIf}
    ${If} $Problem != ""
      !insertmacro LogLine "AtualizaKVR ${VERSION} setup: not installed: $Problem"
      ${IfNot} ${Silent}
        MessageBox MB_ICONEXCLAMATION "$Problem"
      ${EndIf}
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

; Checks the values; $Problem says what is wrong, empty when nothing is.
Function Validate
  StrCpy $Problem ""
  ; Written as the updater compares it, whatever the case given.
  ${If} $Abrir == ""
  ${OrIf} $Abrir == "sim"
    StrCpy $Abrir "sim"
  ${ElseIf} $Abrir == "nao"
    StrCpy $Abrir "nao"
  ${Else}
    StrCpy $Problem "/ABRIR must be sim or nao, not $\"$Abrir$\""
    Return
  ${EndIf}
  !insertmacro CheckValue "/PASTA=" $Pasta
  !insertmacro CheckValue "/SERVIDOR=" $Servidor
  !insertmacro CheckValue "/BANCO=" $Banco
  !insertmacro CheckValue "/USUARIO=" $Usuario
  !insertmacro CheckValue "/SENHA=" $Senha
  !insertmacro CheckValue "/ARQUIVADOR=" $Arquivador
  !insertmacro CheckValue "/PROXY=" $Proxy
  !insertmacro CheckValue "/PROXYUSER=" $ProxyUser
  !insertmacro CheckValue "/PROXYPASSWORD=" $ProxyPassword
  !insertmacro CheckValue "/NOPROXY=" $NoProxy
  !insertmacro CheckValue "/PASTACOMPARTILHADA=" $Compartilhada
  ; An earlier install's installation folder stays when none is given.
  ${If} $Pasta == ""
  ${AndIf} ${FileExists} "${PACKAGE_DIR}Versoes\descompactapasta.txt"
    StrCpy $Pasta "(kept)"
  ${EndIf}
  ${If} $Pasta == ""
    StrCpy $Problem "the installation folder (/PASTA=) is required"
    Return
  ${EndIf}
  ${If} $Pasta != "(kept)"
    StrCpy $0 $Pasta 2 1
    StrCpy $1 $Pasta 2
    ${If} $0 != ":\"
    ${AndIf} $1 != "\\"
      StrCpy $Problem "the installation folder $\"$Pasta$\" is not an absolute path"
      Return
    ${EndIf}
    StrCpy $0 $Pasta 1 -1
    ${If} $0 != "\"
      StrCpy $Pasta "$Pasta\"
    ${EndIf}
  ${EndIf}
  ${If} $Servidor != ""
  ${AndIf} $Banco == ""
    StrCpy $Problem "the database (/BANCO=) is required with the server"
    Return
  ${EndIf}
  ; The archiver: the one given, else WinRAR's, else 7-Zip's.
  ${If} $Arquivador == ""
  ${AndIf} ${FileExists} "${PACKAGE_DIR}Versoes\caminhowinrar.txt"
    StrCpy $Arquivador "(kept)"
  ${EndIf}
  ${If} $Arquivador == ""
    ReadRegStr $Arquivador HKLM "SOFTWARE\WinRAR" "exe64"
  ${EndIf}
  ${If} $Arquivador == ""
    ReadRegStr $Arquivador HKLM "SOFTWARE\WinRAR" "exe32"
  ${EndIf}
  ${If} $Arquivador == ""
    ReadRegStr $0 HKLM "SOFTWARE\7-Zip" "Path"
    ${If} $0 != ""
      StrCpy $1 $0 1 -1
      ${If} $1 != "\"
        StrCpy $0 "$0\"
      ${EndIf}
      StrCpy $Arquivador "$07z.exe"
    ${EndIf}
  ${EndIf}
  ${If} $Arquivador == ""
    StrCpy $Problem "neither WinRAR nor 7-Zip was found: give the archiver with /ARQUIVADOR="
  ${EndIf}
FunctionEnd

Function ValuesPage
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 12u "Pasta de instalação do KVR:"
  ${NSD_CreateText} 0 12u 100% 12u "$Pasta"
  Pop $PastaField
  ${NSD_CreateLabel} 0 28u 48% 12u "Servidor:"
  ${NSD_CreateText} 0 40u 48% 12u "$Servidor"
  Pop $ServidorField
  ${NSD_CreateLabel} 52% 28u 48% 12u "Banco de dados:"
  ${NSD_CreateText} 52% 40u 48% 12u "$Banco"
  Pop $BancoField
  ${NSD_CreateLabel} 0 56u 48% 12u "Usuário:"
  ${NSD_CreateText} 0 68u 48% 12u "$Usuario"
  Pop $UsuarioField
  ${NSD_CreateLabel} 52% 56u 48% 12u "Senha:"
  ${NSD_CreatePassword} 52% 68u 48% 12u "$Senha"
  Pop $SenhaField
  ${NSD_CreateCheckbox} 0 88u 100% 12u "Não abrir o KVR depois de atualizar"
  Pop $NaoBox
  ${If} $Abrir == "nao"
    ${NSD_Check} $NaoBox
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function ValuesPageLeave
  ${NSD_GetText} $PastaField $Pasta
  ${NSD_GetText} $ServidorField $Servidor
  ${NSD_GetText} $BancoField $Banco
  ${NSD_GetText} $UsuarioField $Usuario
  ${NSD_GetText} $SenhaField $Senha
  ${NSD_GetState} $NaoBox $0
  StrCpy $Abrir "sim"
  ${If} $0 == ${BST_CHECKED}
    StrCpy $Abrir "nao"
  ${EndIf}
  Call Validate
  ${If} $Problem != ""
    MessageBox MB_ICONEXCLAMATION "$Problem"
    Abort
  ${EndIf}
FunctionEnd

Section "AtualizaKVR"
  SetRegView 64
  SetOutPath "$INSTDIR"
  File /r "${SOURCE}/*"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  ; The package folder and the workstation files: what was given replaces,
  ; what was not is kept.
  CreateDirectory "${PACKAGE_DIR}Versoes"
  ${If} $Pasta != "(kept)"
    !insertmacro WriteLine "${PACKAGE_DIR}Versoes\descompactapasta.txt" "$Pasta"
  ${EndIf}
  ${If} $Arquivador != "(kept)"
    !insertmacro WriteLine "${PACKAGE_DIR}Versoes\caminhowinrar.txt" "$Arquivador"
  ${EndIf}
  ${If} $AbrirGiven == 1
  ${OrIfNot} ${Silent}
  ${OrIfNot} ${FileExists} "${PACKAGE_DIR}Versoes\abrirKVR.txt"
    !insertmacro WriteLine "${PACKAGE_DIR}Versoes\abrirKVR.txt" "$Abrir"
  ${EndIf}
  ${IfNot} ${FileExists} "${PACKAGE_DIR}Versoes\ultimaversao.txt"
    ClearErrors
    FileOpen $0 "${PACKAGE_DIR}Versoes\ultimaversao.txt" w
    FileClose $0
    !insertmacro Written "${PACKAGE_DIR}Versoes\ultimaversao.txt"
  ${EndIf}

  ; The settings file: made from the values given, or, when there is one,
  ; the values given written into it and everything else kept.
  ${If} ${FileExists} "$INSTDIR\ConexaoTorvalisk.ini"
    ${If} $Servidor != ""
      ClearErrors
      WriteINIStr "$INSTDIR\ConexaoTorvalisk.ini" "ConexaoTorvalisk" "Hostname" "$Servidor"
      WriteINIStr "$INSTDIR\ConexaoTorvalisk.ini" "ConexaoTorvalisk" "Database" "$Banco"
      WriteINIStr "$INSTDIR\ConexaoTorvalisk.ini" "ConexaoTorvalisk" "User" "$Usuario"
      WriteINIStr "$INSTDIR\ConexaoTorvalisk.ini" "ConexaoTorvalisk" "Password" "$Senha"
      !insertmacro Written "$INSTDIR\ConexaoTorvalisk.ini"
    ${EndIf}
    !insertmacro KeepSetting "Proxy" $Proxy
    !insertmacro KeepSetting "ProxyUser" $ProxyUser
    ${If} $ProxyUser != ""
      ClearErrors
      WriteINIStr "$INSTDIR\ConexaoTorvalisk.ini" "AtualizaKVR" "ProxyPassword" "$ProxyPassword"
      !insertmacro Written "$INSTDIR\ConexaoTorvalisk.ini"
    ${EndIf}
    !insertmacro KeepSetting "NoProxy" $NoProxy
    !insertmacro KeepSetting "SharedFolder" $Compartilhada
  ${Else}
    StrCpy $1 ""
    ${If} $Proxy != ""
      StrCpy $1 "$1Proxy=$Proxy$\r$\n"
    ${EndIf}
    ${If} $ProxyUser != ""
      StrCpy $1 "$1ProxyUser=$ProxyUser$\r$\nProxyPassword=$ProxyPassword$\r$\n"
    ${EndIf}
    ${If} $NoProxy != ""
      StrCpy $1 "$1NoProxy=$NoProxy$\r$\n"
    ${EndIf}
    ${If} $Compartilhada != ""
      StrCpy $1 "$1SharedFolder=$Compartilhada$\r$\n"
    ${EndIf}
    ${If} $Servidor != ""
    ${OrIf} $1 != ""
      ClearErrors
      FileOpen $0 "$INSTDIR\ConexaoTorvalisk.ini" w
      ${If} $Servidor != ""
        FileWrite $0 "[ConexaoTorvalisk]$\r$\nHostname=$Servidor$\r$\nDatabase=$Banco$\r$\nUser=$Usuario$\r$\nPassword=$Senha$\r$\n"
      ${EndIf}
      ${If} $1 != ""
        FileWrite $0 "[AtualizaKVR]$\r$\n$1"
      ${EndIf}
      FileClose $0
      !insertmacro Written "$INSTDIR\ConexaoTorvalisk.ini"
    ${EndIf}
  ${EndIf}

  ; At every user's logon, as it starts itself: minimized.
  WriteRegStr HKLM "${RUN_KEY}" "AtualizaKVR" "$\"$INSTDIR\AtualizaKVR.exe$\""

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "AtualizaKVR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "TORVALISK"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\AtualizaKVR.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" "$\"$INSTDIR\Uninstall.exe$\""
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" "$\"$INSTDIR\Uninstall.exe$\" /S"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"
  !insertmacro LogLine "AtualizaKVR ${VERSION} setup: installed into $INSTDIR"
SectionEnd

; Removes the program, its start at logon and its entry; the package folder,
; the workstation files, the log, the settings file and KVR itself stay.
Section "Uninstall"
  SetRegView 64
  DeleteRegValue HKLM "${RUN_KEY}" "AtualizaKVR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  Delete "$INSTDIR\AtualizaKVR.exe"
  Delete "$INSTDIR\atualizakvr-transferir.exe"
  Delete "$INSTDIR\atualizakvr-estacoes.exe"
  Delete "$INSTDIR\atualizakvr-publicar.exe"
  Delete "$INSTDIR\*.dll"
  RMDir /r "$INSTDIR\platforms"
  RMDir /r "$INSTDIR\sqldrivers"
  RMDir /r "$INSTDIR\styles"
  RMDir /r "$INSTDIR\imageformats"
  RMDir /r "$INSTDIR\Skins"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
