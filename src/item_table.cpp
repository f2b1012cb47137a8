// The item table a prebuilt runner reserves: quibor-pack fills it in and
// appends the items behind it (builder/image/placement.cpp). Alone in its
// section, which cmake/item_segment.ld places last, so the table is the
// first thing of the runner's last PT_LOAD segment.
#include "format/item_table.h"

extern "C" {
[[gnu::section(".quibor.items"), gnu::used, gnu::aligned(16)]] extern const quibor::format::items::Table
    quibor_item_table = quibor::format::items::empty_table();
}
