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

; A one-line workstation file, in the ANSI code page with CR LF.
!macro WriteLine file text
  Push $9
  FileOpen $9 "${file}" w
  FileWrite $9 "${text}$\r$\n"
  FileClose $9
  Pop $9
!macroend

; The value of one option of the command line ($R0): after "/NAME=" at the
; start or after a blank, up to the next " /" or the end, or between quotes
; (a Firebird "host/port" or a URL keeps its slashes). $R2 is 1 when the
; option was there.
!macro Param name var
  Push "${name}"
  Call Param
  Pop ${var}
!macroend
Function Param
  Exch $1  ; the option, "/NAME="
  Push $2
  Push $3
  Push $4
  Push $5
  StrLen $2 $1
  StrCpy $3 0
  StrCpy $R2 0
  StrCpy $5 ""
  ${Do}
    StrCpy $4 $R0 $2 $3
    ${If} $4 == ""
      ${Break}
    ${EndIf}
    ${If} $4 == $1
      IntOp $4 $3 - 1
      StrCpy $4 $R0 1 $4
      ${If} $3 == 0
      ${OrIf} $4 == " "
      ${OrIf} $4 == '"'
        StrCpy $R2 1
        IntOp $3 $3 + $2
        ${Break}
      ${EndIf}
    ${EndIf}
    IntOp $3 $3 + 1
  ${Loop}
  ${If} $R2 == 1
    StrCpy $4 $R0 1 $3
    ${If} $4 == '"'
      IntOp $3 $3 + 1
      ${Do}
        StrCpy $4 $R0 1 $3
        ${If} $4 == ""
        ${OrIf} $4 == '"'
          ${Break}
        ${EndIf}
        StrCpy $5 "$5$4"
        IntOp $3 $3 + 1
      ${Loop}
    ${Else}
      ${Do}
        StrCpy $4 $R0 2 $3
        ${If} $4 == ""
        ${OrIf} $4 == " /"
          ${Break}
        ${EndIf}
        StrCpy $4 $R0 1 $3
        ${If} $4 == '"'  ; the closing quote of "/NAME=value"
          ${Break}
        ${EndIf}
        StrCpy $5 "$5$4"
        IntOp $3 $3 + 1
      ${Loop}
    ${EndIf}
  ${EndIf}
  ; Blanks before the next option, which may start with a quote, are not the value's.
  ${Do}
    StrCpy $4 $5 1 -1
    ${If} $4 != " "
      ${Break}
    ${EndIf}
    StrCpy $5 $5 -1
  ${Loop}
  StrCpy $1 $5
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Exch $1
FunctionEnd

Function .onInit
  SetRegView 64
  StrCpy $INSTDIR "$PROGRAMFILES64\AtualizaKVR"
  ${GetParameters} $R0
  !insertmacro Param "/PASTA=" $Pasta
  !insertmacro Param "/SERVIDOR=" $Servidor
  !insertmacro Param "/BANCO=" $Banco
  !insertmacro Param "/USUARIO=" $Usuario
  !insertmacro Param "/SENHA=" $Senha
  !insertmacro Param "/ABRIR=" $Abrir
  StrCpy $AbrirGiven $R2
  !insertmacro Param "/ARQUIVADOR=" $Arquivador
  !insertmacro Param "/LOG=" $LogFile
  !insertmacro Param "/PROXY=" $Proxy
  !insertmacro Param "/PROXYUSER=" $ProxyUser
  !insertmacro Param "/PROXYPASSWORD=" $ProxyPassword
  !insertmacro Param "/NOPROXY=" $NoProxy
  !insertmacro Param "/PASTACOMPARTILHADA=" $Compartilhada
  ClearErrors
  ${If} $LogFile == ""
    StrCpy $LogFile "$TEMP\AtualizaKVR-setup.log"
  ${EndIf}
  ${If} $Usuario == ""
    StrCpy $Usuario "SYSDBA"
  ${EndIf}
  ${If} ${Silent}
    Call Validate
    ${If} $Problem != ""
      !insertmacro LogLine "AtualizaKVR ${VERSION} setup: not installed: $Problem"
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

; Checks the values; $Problem says what is wrong, empty when nothing is.
Function Validate
  StrCpy $Problem ""
  ${If} $Abrir == ""
    StrCpy $Abrir "sim"
  ${EndIf}
  ${If} $Abrir != "sim"
  ${AndIf} $Abrir != "nao"
    StrCpy $Problem "/ABRIR must be sim or nao, not $\"$Abrir$\""
    Return
  ${EndIf}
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
    FileOpen $0 "${PACKAGE_DIR}Versoes\ultimaversao.txt" w
    FileClose $0
  ${EndIf}

  ; The settings file when its values are given, else the one there stays.
  ${If} $Servidor != ""
    FileOpen $0 "$INSTDIR\ConexaoTorvalisk.ini" w
    FileWrite $0 "[ConexaoTorvalisk]$\r$\nHostname=$Servidor$\r$\nDatabase=$Banco$\r$\nUser=$Usuario$\r$\nPassword=$Senha$\r$\n"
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
    ${If} $1 != ""
      FileWrite $0 "[AtualizaKVR]$\r$\n$1"
    ${EndIf}
    FileClose $0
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
  Delete "$INSTDIR\atualizakvr-estacoes.exe"
  Delete "$INSTDIR\*.dll"
  RMDir /r "$INSTDIR\platforms"
  RMDir /r "$INSTDIR\sqldrivers"
  RMDir /r "$INSTDIR\styles"
  RMDir /r "$INSTDIR\imageformats"
  RMDir /r "$INSTDIR\Skins"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
