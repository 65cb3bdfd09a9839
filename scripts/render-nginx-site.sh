#!/usr/bin/env bash
# Renders an nginx site template of deploy/nginx/ from standard input to standard output:
#   scripts/render-nginx-site.sh KEY=VALUE... [+SECTION...] < deploy/nginx/zulvas.conf.template > zulvas.conf
# Each placeholder (an upper-case name between "@@" and "@@") is replaced by its KEY's value, literally. The whole
# lines between the marker lines "# @@BEGIN NAME@@" and "# @@END NAME@@" are kept when +NAME is given and dropped
# otherwise; the marker lines themselves never reach the output. Sections may nest.
# Fails (exit 1, nothing on standard output) naming the culprits when a KEY or SECTION is not in the template, a
# kept line holds a placeholder without a value, a marker is unbalanced, or a value holds a line break.
# The integration tests render the same templates with the same rules (tests/support/nginx_process.cpp).
set -euo pipefail

usage() {
    sed -n '2,3p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

keys=()
sections=()
for arg in "$@"; do
    case "$arg" in
        -h|--help)
            usage ;;
        +*)
            name=${arg#+}
            if [[ ! $name =~ ^[A-Z0-9_]+$ ]]; then
                echo "render-nginx-site: bad section name '$name' (upper case, digits, underscore)" >&2
                exit 2
            fi
            sections+=("$name") ;;
        *=*)
            key=${arg%%=*}
            value=${arg#*=}
            if [[ ! $key =~ ^[A-Z0-9_]+$ ]]; then
                echo "render-nginx-site: bad placeholder name '$key' (upper case, digits, underscore)" >&2
                exit 2
            fi
            if [[ $value == *$'\n'* || $value == *$'\r'* ]]; then
                echo "render-nginx-site: the value of $key holds a line break" >&2
                exit 1
            fi
            for k in "${keys[@]}"; do
                if [[ $k == "$key" ]]; then
                    echo "render-nginx-site: $key is given twice" >&2
                    exit 2
                fi
            done
            keys+=("$key")
            # awk reads the values from its environment: -v would interpret backslashes in them.
            export "ZULVAS_RENDER_VALUE_$key=$value" ;;
        *)
            echo "render-nginx-site: '$arg' is neither KEY=VALUE nor +SECTION" >&2
            usage ;;
    esac
done
if [[ -t 0 ]]; then
    echo "render-nginx-site: the template is read from standard input" >&2
    usage
fi

ZULVAS_RENDER_KEYS="${keys[*]-}" ZULVAS_RENDER_SECTIONS="${sections[*]-}" exec awk '
function fail(message) {
    print "render-nginx-site: " message > "/dev/stderr"
    failed = 1
}
BEGIN {
    nkeys = split(ENVIRON["ZULVAS_RENDER_KEYS"], keyList, " ")
    for (i = 1; i <= nkeys; i++)
        value[keyList[i]] = ENVIRON["ZULVAS_RENDER_VALUE_" keyList[i]]
    nsections = split(ENVIRON["ZULVAS_RENDER_SECTIONS"], sectionList, " ")
    for (i = 1; i <= nsections; i++)
        keep[sectionList[i]] = 1
    depth = 0      # open sections
    dropping = 0   # how many of them are dropped
    nout = 0
}
{
    line = $0
    if (match(line, /^[ \t]*# @@(BEGIN|END) [A-Z0-9_]+@@[ \t]*$/)) {
        marker = line
        sub(/^[ \t]*# @@/, "", marker)
        sub(/@@[ \t]*$/, "", marker)
        split(marker, part, " ")
        name = part[2]
        seenSection[name] = 1
        if (part[1] == "BEGIN") {
            open[++depth] = name
            openLine[depth] = NR
            openDropped[depth] = !(name in keep)
            if (openDropped[depth])
                dropping++
        } else if (depth == 0 || open[depth] != name) {
            fail("line " NR ": \"@@END " name "@@\" closes " (depth ? "\"" open[depth] "\" (opened on line " openLine[depth] ")" : "no section"))
        } else {
            if (openDropped[depth])
                dropping--
            depth--
        }
        next
    }
    # Every placeholder counts as known, kept or not; only kept lines need their values.
    rest = line
    out = ""
    while (match(rest, /@@[A-Z0-9_]+@@/)) {
        name = substr(rest, RSTART + 2, RLENGTH - 4)
        seenKey[name] = 1
        if (!dropping) {
            if (name in value) {
                out = out substr(rest, 1, RSTART - 1) value[name]
            } else {
                out = out substr(rest, 1, RSTART + RLENGTH - 1)
                if (!(name in reportedUnfilled)) {
                    reportedUnfilled[name] = 1
                    unfilled = unfilled " " name
                }
            }
        }
        rest = substr(rest, RSTART + RLENGTH)
    }
    if (!dropping)
        kept[++nout] = out rest
}
END {
    for (; depth > 0; depth--)
        fail("line " openLine[depth] ": section \"" open[depth] "\" is never closed")
    for (i = 1; i <= nkeys; i++)
        if (!(keyList[i] in seenKey))
            unknownKeys = unknownKeys " " keyList[i]
    for (i = 1; i <= nsections; i++)
        if (!(sectionList[i] in seenSection))
            unknownSections = unknownSections " " sectionList[i]
    if (unknownKeys != "")
        fail("the template has no placeholder named" unknownKeys)
    if (unknownSections != "")
        fail("the template has no section named" unknownSections)
    if (unfilled != "")
        fail("no value given for" unfilled)
    if (failed)
        exit 1
    for (i = 1; i <= nout; i++)
        print kept[i]
}
'
