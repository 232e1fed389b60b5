#!/usr/bin/env bash
# Checks the installation of a configured and built tree (tests/packaging):
#   desktop-entry  the desktop entry is valid and names the program and icon
#   install        `cmake --install` into a temporary DESTDIR puts every file
#                  where it belongs, and the program looks for its data there
#   deb            the Debian package's file name, fields and contents
# The environment names the tree: SOURCE_DIR, BUILD_DIR, INSTALL_PREFIX,
# INSTALL_BINDIR, INSTALL_DATADIR (full paths), PROGRAM, DESKTOP_ID, VERSION,
# EXTENSION_UUID, EXTENSION_BUILD (the GNOME Shell extension's build that is
# installed), DESKTOP_FILE_VALIDATE, CMAKE, CPACK.
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

desktop_file="$SOURCE_DIR/resources/$DESKTOP_ID.desktop"
icon_file="$SOURCE_DIR/resources/quilloai.svg"
extension_files=(extension.js metadata.json ai.quillo.QuilloAI.Shell1.xml)

# The value of `key` in the [Desktop Entry] group of `file`.
entry_value() {
  local file=$1 key=$2
  awk -v key="$key" '
    /^\[/ { group = $0; next }
    group == "[Desktop Entry]" && index($0, key "=") == 1 { print substr($0, length(key) + 2); exit }
  ' "$file"
}

validate_desktop_file() {
  [[ -x "$DESKTOP_FILE_VALIDATE" ]] ||
    fail "desktop-file-validate not found (package desktop-file-utils; scripts/install-deps.sh --tests)"
  local out
  # desktop-file-validate prints hints and errors alike and exits 0 on hints.
  out=$("$DESKTOP_FILE_VALIDATE" "$1" 2>&1) || fail "desktop-file-validate $1: $out"
  [[ -z "$out" ]] || fail "desktop-file-validate $1: $out"
}

check_desktop_entry() {
  validate_desktop_file "$desktop_file"
  [[ "$(entry_value "$desktop_file" Type)" == "Application" ]] || fail "Type is not Application"
  local exec icon
  exec=$(entry_value "$desktop_file" Exec)
  [[ "${exec%% *}" == "$PROGRAM" ]] || fail "Exec=$exec does not start the program $PROGRAM"
  icon=$(entry_value "$desktop_file" Icon)
  [[ "$icon" == "$(basename "$icon_file" .svg)" ]] || fail "Icon=$icon is not the installed icon's name"
  [[ "$(entry_value "$desktop_file" Terminal)" == "false" ]] || fail "Terminal is not false"
  [[ -n "$(entry_value "$desktop_file" 'Comment[ru]')" ]] || fail "no Russian Comment"
  grep -q '<svg' "$icon_file" || fail "$icon_file is not an SVG document"
  # The program's windows carry the entry's name as their application id,
  # which is how a desktop matches them (and the portal the program) to it.
  local compiled
  compiled=$(grep -o 'QUILLOAI_DESKTOP_ID=[^ ]*' "$BUILD_DIR/compile_commands.json" |
    sed 's/^QUILLOAI_DESKTOP_ID=//; s/[\\"]//g' | sort -u)
  [[ "$compiled" == "$DESKTOP_ID" ]] ||
    fail "the program calls itself \"$compiled\", its desktop entry is $DESKTOP_ID.desktop"
}

check_install() {
  local dest="$work/dest"
  DESTDIR="$dest" "$CMAKE" --install "$BUILD_DIR" >"$work/install.log" 2>&1 ||
    fail "cmake --install: $(cat "$work/install.log")"

  local bin="$dest$INSTALL_BINDIR/$PROGRAM"
  local data="$dest$INSTALL_DATADIR"
  [[ -f "$bin" && -x "$bin" ]] || fail "no executable $INSTALL_BINDIR/$PROGRAM"
  cmp -s "$data/applications/$DESKTOP_ID.desktop" "$desktop_file" ||
    fail "$INSTALL_DATADIR/applications/$DESKTOP_ID.desktop missing or not the source's"
  validate_desktop_file "$data/applications/$DESKTOP_ID.desktop"
  cmp -s "$data/icons/hicolor/scalable/apps/quilloai.svg" "$icon_file" ||
    fail "$INSTALL_DATADIR/icons/hicolor/scalable/apps/quilloai.svg missing or not the source's"
  cmp -s "$data/quilloai/config.json" "$SOURCE_DIR/resources/config.json" ||
    fail "$INSTALL_DATADIR/quilloai/config.json missing or not the source's"

  # The GNOME Shell extension: one build, in the folder named after its uuid.
  local extension="$data/gnome-shell/extensions/$EXTENSION_UUID"
  for file in "${extension_files[@]}"; do
    cmp -s "$extension/$file" "$EXTENSION_BUILD/$file" ||
      fail "$INSTALL_DATADIR/gnome-shell/extensions/$EXTENSION_UUID/$file missing or not the build's"
  done
  grep -q "\"uuid\": \"$EXTENSION_UUID\"" "$extension/metadata.json" ||
    fail "the extension's metadata does not name its folder's uuid $EXTENSION_UUID"

  # The program reads config.json from the folder compiled into it
  # (QUILLOAI_DATADIR, as the compile commands of this tree define it); the
  # file must have been installed there.
  local compiled
  compiled=$(grep -o 'QUILLOAI_DATADIR=[^ ]*' "$BUILD_DIR/compile_commands.json" |
    sed 's/^QUILLOAI_DATADIR=//; s/[\\"]//g' | sort -u)
  [[ -n "$compiled" ]] || fail "no QUILLOAI_DATADIR in $BUILD_DIR/compile_commands.json"
  [[ "$(wc -l <<<"$compiled")" -eq 1 ]] || fail "QUILLOAI_DATADIR differs between sources: $compiled"
  cmp -s "$dest$compiled/config.json" "$SOURCE_DIR/resources/config.json" ||
    fail "$PROGRAM looks for config.json in $compiled, where it was not installed"

  # Nothing but the program and its data: no libraries, headers or test files.
  local stray
  stray=$(find "$dest" ! -type d | sed "s|^$dest||" |
    grep -vE "^($INSTALL_BINDIR|$INSTALL_DATADIR)/" || true)
  [[ -z "$stray" ]] || fail "installed outside the program and data folders: $stray"
  local data_exec
  data_exec=$(find "$data" -type f -perm /111)
  [[ -z "$data_exec" ]] || fail "data files installed executable: $data_exec"
}

# cpack of this tree; the package's layout is checked whatever prefix the tree
# was built for.
check_deb() {
  local config="$BUILD_DIR/CPackConfig.cmake"
  [[ -f "$config" ]] || fail "no $config"
  command -v dpkg-shlibdeps >/dev/null || fail "dpkg-shlibdeps not found (package dpkg-dev)"
  local packaging_prefix
  # shellcheck disable=SC2016  # a CMake variable, expanded by cmake
  printf 'include("%s")\nmessage("${CPACK_PACKAGING_INSTALL_PREFIX}")\n' "$config" >"$work/prefix.cmake"
  packaging_prefix=$("$CMAKE" -P "$work/prefix.cmake" 2>&1)
  [[ "$packaging_prefix" == "/usr" ]] || fail "the package installs under '$packaging_prefix', not /usr"

  # A tree built for another prefix is refused: its program would look for
  # config.json outside the package.
  if [[ "$INSTALL_PREFIX" != "/usr" ]]; then
    if (cd "$work" && "$CPACK" --config "$config" -G DEB -B "$work/refused" >"$work/refused.log" 2>&1); then
      fail "cpack made a package of a tree built for $INSTALL_PREFIX"
    fi
    grep -q "configured for the prefix $INSTALL_PREFIX" "$work/refused.log" ||
      fail "cpack failed without naming the prefix: $(cat "$work/refused.log")"
    [[ -z "$(find "$work/refused" -name '*.deb' 2>/dev/null)" ]] || fail "a refused package was written"
    # The layout of the package all the same, its prefix check waived.
    printf 'include("%s")\nset(CPACK_QUILLOAI_BUILD_PREFIX "%s")\n' "$config" /usr >"$work/layout.cmake"
    config="$work/layout.cmake"
  fi

  (cd "$work" && "$CPACK" --config "$config" -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1) ||
    fail "cpack -G DEB: $(tail -20 "$work/cpack.log")"
  local arch deb
  arch=$(dpkg --print-architecture)
  deb="$work/pkg/quilloai_${VERSION}_${arch}.deb"
  [[ -f "$deb" ]] || fail "no quilloai_${VERSION}_${arch}.deb: $(ls "$work/pkg")"

  [[ "$(dpkg-deb -f "$deb" Package)" == "quilloai" ]] || fail "Package is not quilloai"
  [[ "$(dpkg-deb -f "$deb" Version)" == "$VERSION" ]] || fail "Version is not $VERSION"
  [[ "$(dpkg-deb -f "$deb" Architecture)" == "$arch" ]] || fail "Architecture is not $arch"
  [[ "$(dpkg-deb -f "$deb" Section)" == "utils" ]] || fail "Section is not utils"
  [[ -n "$(dpkg-deb -f "$deb" Maintainer)" ]] || fail "no Maintainer"
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  # Found by dpkg-shlibdeps, the SVG plugins it cannot see, and xdg-open.
  for package in libqt6core6 libqt6gui6 libqt6widgets6 libsecret-1-0 libcurl4 libqt6svg6 xdg-utils; do
    grep -qE "(^|, )$package( |,|$)" <<<"$depends" || fail "Depends lacks $package: $depends"
  done
  grep -qw gnome-keyring <<<"$(dpkg-deb -f "$deb" Recommends)" || fail "gnome-keyring is not recommended"

  local files
  files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
  local expected
  expected=$(printf '%s\n' ./usr/bin/quilloai \
    "./usr/share/applications/$DESKTOP_ID.desktop" \
    ./usr/share/icons/hicolor/scalable/apps/quilloai.svg \
    ./usr/share/quilloai/config.json \
    "${extension_files[@]/#/./usr/share/gnome-shell/extensions/$EXTENSION_UUID/}" | sort)
  [[ "$files" == "$expected" ]] || fail "package files:
$files
expected:
$expected"
  dpkg-deb -c "$deb" | awk '{ print $2 }' | grep -qv '^root/root$' && fail "files not owned by root"
  return 0
}

case "${1:-}" in
  desktop-entry) check_desktop_entry ;;
  install) check_install ;;
  deb) check_deb ;;
  *) fail "usage: $0 desktop-entry|install|deb" ;;
esac
echo "ok: $1"
