#!/usr/bin/env bash
# The bash completion, sourced as bash-completion sources it, completes what a user types:
# commands, a command's options, option values, image files and the drives the program lists.
#   tests/cli/completion_test.sh COMPLETION_FILE QUORVANE_CLI
# The completion runs as bash runs it at the prompt: without errexit or nounset.
set -o pipefail
completion=$(realpath "$1") || exit 1
bin=$(dirname "$(realpath "$2")")
work=$(mktemp -d /tmp/qv-completion-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
: >disk-one.img
: >disk-two.img
PATH="$bin:$PATH"
# shellcheck source=/dev/null
source "$completion"
rc=0
# complete LINE EXPECTED...: the words offered for LINE (its last word is the one being typed)
# hold every EXPECTED word; a word prefixed with ! must not be among them.
complete_line() {
  local line=$1
  shift
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *' ' ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line COMP_POINT=${#line}
  _quorvane_cli
  local offered=" ${COMPREPLY[*]} " word
  for word in "$@"; do
    if [[ $word == !* ]]; then
      [[ $offered != *" ${word#!} "* ]] || { echo "FAIL: '$line' offers ${word#!}:$offered"; rc=1; }
    else
      [[ $offered == *" $word "* ]] || { echo "FAIL: '$line' does not offer $word:$offered"; rc=1; }
    fi
  done
}
complete_line "quorvane-cli " drives scan create delete init format --help
complete_line "quorvane-cli cr" create '!scan'
complete_line "quorvane-cli create disk-one.img --" --region --size --label --quick --cluster-size --write-zeros --yes '!--json'
complete_line "quorvane-cli scan --" --json --sector-size '!--size'
complete_line "quorvane-cli format --sector-size " 512 4096
complete_line "quorvane-cli scan disk-" disk-one.img disk-two.img
complete_line "quorvane-cli drives --image disk-t" disk-two.img '!disk-one.img'
# The drives the program lists are offered for a DRIVE, whatever they are called. Other programs'
# loop devices come and go meanwhile: a drive that is not offered counts only while it is still
# listed.
while read -r dev; do
  before=$rc
  complete_line "quorvane-cli init " "$dev" >"$work/fail"
  [ -s "$work/fail" ] || continue
  if quorvane-cli drives 2>/dev/null | awk '{ print $2 }' | grep -qxF -- "$dev"; then
    cat "$work/fail"
  else
    rc=$before
  fi
done < <(quorvane-cli drives 2>/dev/null | awk '$2 ~ /^\/dev\// { print $2 }')
[ $rc = 0 ] && echo "completion_test: commands, options, values, files and drives complete"
exit $rc
