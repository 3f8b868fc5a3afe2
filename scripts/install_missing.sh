# Sourced by the project's scripts. install_missing PACKAGE... installs, with apt-get (as
# root, or through sudo), those of the Debian packages that are not installed yet, and
# leaves their names in the array `installed` (empty when nothing was missing).
install_missing() {
  installed=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || installed+=("$p")
  done
  [ ${#installed[@]} -gt 0 ] || return 0
  echo "Installing: ${installed[*]}"
  local sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${installed[@]}"
}
