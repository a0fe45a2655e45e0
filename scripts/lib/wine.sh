# Sourced by the scripts that run the Windows build under Wine.
#   winpath PATH          a Linux path as a Windows program under Wine sees it
#   kvr_wine_prefix DIR TOOLCHAIN
#                         makes a Wine prefix in DIR with 7-Zip for Windows
#                         where it installs itself, and exports WINEPREFIX and
#                         KVR_WINE_DLL_PATH (the Qt and MinGW DLLs of the
#                         Windows toolchain, for scripts/lib/wine-run)
winpath() { echo "Z:${1//\//\\}"; }

kvr_wine_prefix() {
  local dir=$1 toolchain=$2
  export WINEPREFIX=$dir WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
  export KVR_WINE_DLL_PATH="$(winpath "$toolchain/qt6-mingw/bin");$(winpath /usr/lib/gcc/x86_64-w64-mingw32/12-posix);$(winpath /usr/x86_64-w64-mingw32/lib)"
  /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 || return 1
  mkdir -p "$WINEPREFIX/drive_c/Program Files/7-Zip" || return 1
  cp "$toolchain/7zip-mingw/bin/7zz.exe" "$WINEPREFIX/drive_c/Program Files/7-Zip/7z.exe"
}
