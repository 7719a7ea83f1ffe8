#!/usr/bin/env bash
# Fails on an include that points up the layering: a file may include headers of its own layer and
# of the layers its layer builds on, nothing else. The table mirrors the libraries in
# CMakeLists.txt. Usage: check-layers.sh [source root]; prints "file:line: ..." for each offence.
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root"

# Each layer and the layers it builds on directly.
declare -A USES=(
    [platform]=""
    [base]="platform"
    [codec]="base"
    [log]="base"
    [store]="base"
    [model]="store codec"
    [service]="log"
    [router]="model log store"
    [net]=""
    [server]="net model log store codec"
    [client]="net model log store codec"
    [scheduler]="client model log"
    [app]="server client router scheduler service model log store codec"
    [gui]="app"
    [main]="app gui"
    [mervanectl]="app"
    [launcher]=""
    [runwick]="launcher"
    [glimtask]="launcher"
)

# The layer of a file by its folder into LAYER (no subshell: it runs for every include).
layer_of() {
    case "$1" in
    platform/*) LAYER=platform ;;
    base/*) LAYER=base ;;
    model/*) LAYER=model ;;
    app/*) LAYER=app ;;
    main/*) LAYER=main ;;
    codec/*) LAYER=codec ;;
    log/*) LAYER=log ;;
    store/*) LAYER=store ;;
    service/*) LAYER=service ;;
    router/*) LAYER=router ;;
    net/server/*) LAYER=server ;;
    net/client/*) LAYER=client ;;
    net/*) LAYER=net ;;
    scheduler/*) LAYER=scheduler ;;
    gui/*) LAYER=gui ;;
    tools/mervanectl/*) LAYER=mervanectl ;;
    tools/launcher/*) LAYER=launcher ;;
    tools/runwick/*) LAYER=runwick ;;
    tools/glimtask/*) LAYER=glimtask ;;
    *) LAYER="" ;;
    esac
}

# A layer with everything below it, by walking USES.
declare -A REACH=()
reach_of() {
    local layer="$1" seen="" next dep
    local todo=("$layer")
    while ((${#todo[@]})); do
        next="${todo[0]}"
        todo=("${todo[@]:1}")
        [[ " $seen " == *" $next "* ]] && continue
        seen+=" $next"
        for dep in ${USES[$next]}; do
            todo+=("$dep")
        done
    done
    REACH[$layer]="$seen "
}
for layer in "${!USES[@]}"; do
    reach_of "$layer"
done

failed=0
while IFS= read -r file; do
    layer_of "$file"
    from="$LAYER"
    if [[ -z "$from" ]]; then
        echo "$file:1: not in any layer (add it to scripts/check-layers.sh)"
        failed=1
        continue
    fi
    while IFS=: read -r line include; do
        # Only includes with a folder name the layer; "x.h" is the file's own folder.
        [[ "$include" == */* ]] || continue
        layer_of "$include"
        to="$LAYER"
        if [[ -z "$to" ]]; then
            echo "$file:$line: includes \"$include\", which is in no layer"
            failed=1
        elif [[ "${REACH[$from]}" != *" $to "* ]]; then
            echo "$file:$line: $from includes \"$include\" of $to, which $from does not build on"
            failed=1
        fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p;t;s/.*//p' "$file" |
        awk 'NF {print NR ":" $0}')
done < <(find platform base model app main codec log store service router net scheduler gui tools \
    -type f \( -name '*.cpp' -o -name '*.h' \) 2>/dev/null | sort)

if ((failed)); then
    echo "check-layers: includes against the layering (see the table in scripts/check-layers.sh)"
    exit 1
fi
echo "check-layers: ok"
