log() { logger -t quibor_app "$*"; }
