#!/bin/sh
# Writes a program's manual page from its --help text: the name and summary
# given, then the help as it stands (the help is the program's reference,
# kept once), compressed as Debian wants it (gzip -9n).
# usage: man-page.sh PROGRAM NAME SECTION SUMMARY OUTPUT.gz
set -eu
program=$1 name=$2 section=$3 summary=$4 out=$5
help=$("$program" --help) || { echo "man-page.sh: $program --help failed" >&2; exit 1; }
tmp="$out.tmp"
{
  printf '.TH %s %s "" "Taqel Valmoro" "Taqel Valmoro"\n' "$(printf %s "$name" | tr a-z A-Z)" "$section"
  printf '.SH NAME\n%s \\- %s\n' "$name" "$summary"
  printf '.SH DESCRIPTION\n.nf\n'
  # Text lines that start with a dot or a quote would read as requests; a
  # backslash as an escape.
  printf '%s\n' "$help" | sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"
  printf '.fi\n.SH SEE ALSO\n/usr/share/doc/taqvalmoro/operating.md, /usr/share/doc/taqvalmoro/troubleshooting.md\n'
} | gzip -9n >"$tmp"
mv "$tmp" "$out"
