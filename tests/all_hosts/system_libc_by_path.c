/* Linked into the page's libc.so.6 only for its name: its SONAME is the system libc's full path,
 * which the page's library then needs. */
void system_libc_by_path(void) {}
