/* The items' section of a quibor runner: after everything else of the
   address space, on pages of its own, so that it forms the last PT_LOAD
   segment (read-only) and is the last loaded section in the file.
   quibor-pack grows it by the items it appends. The address keeps the
   offset within the page that the file position has, so that the file
   needs no padding before the section. Added to the default script with
   INSERT.

   The SystemTap notes of the static libstdc++ are dropped: nothing on a
   gateway traces a package, and ELF checkers don't know their note type. */
SECTIONS
{
  . = ALIGN(CONSTANT (MAXPAGESIZE)) + (. & (CONSTANT (MAXPAGESIZE) - 1));
  .quibor.items : { KEEP (*(.quibor.items)) }
  /DISCARD/ : { *(.note.stapsdt) }
}
INSERT AFTER .bss;
