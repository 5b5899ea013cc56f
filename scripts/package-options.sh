# The CMake options of the build that the Debian packages are made from: Debian's build flags
# (hardening included, as dpkg-buildflags gives them), RelWithDebInfo, the window, /usr, and no
# self-update client (the package manager updates a packaged copy). Sourced
# by scripts/package.sh, which configures its build with them, and by scripts/setup.sh --package,
# which gives the same options to a build that also holds the tests: scripts/test.sh tests those
# programs and then packages them, so CI compiles them once.
#   source scripts/package-options.sh; qv_package_options   (sets the array qv_package_options)
qv_package_options() {
  local root cppflags cflags cxxflags ldflags
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  # dpkg-buildflags maps the current folder away in the debug information; it runs in the source
  # folder so that every caller gets the same flags and a configured build is not compiled again.
  _qv_flags() { (cd "$root" && DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"); }
  cppflags=$(_qv_flags CPPFLAGS)
  cflags=$(_qv_flags CFLAGS)
  cxxflags=$(_qv_flags CXXFLAGS)
  ldflags=$(_qv_flags LDFLAGS)
  qv_package_options=(
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DQUORVANE_WITH_GUI=ON
    -DQUORVANE_SELF_UPDATE=OFF
    "-DCMAKE_C_FLAGS=$cflags $cppflags" "-DCMAKE_CXX_FLAGS=$cxxflags $cppflags"
    "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "-DCMAKE_SHARED_LINKER_FLAGS=$ldflags"
    "-DCMAKE_MODULE_LINKER_FLAGS=$ldflags")
}
