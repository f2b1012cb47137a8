is_number() { case "$1" in ""|*[!0-9]*) return 1 ;; esac; }
