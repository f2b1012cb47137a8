# Shared shell functions.
status_report() {
    for s in gatewayd wdfeed; do
        pidof "$s" >/dev/null && echo "$s: running" || echo "$s: stopped"
    done
}
