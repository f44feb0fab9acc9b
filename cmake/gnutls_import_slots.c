/* GnuTLS's header declares its allocator variables dllimport on Windows, so code that uses them
 * refers to the DLL's import slots (__imp_<name>). In a static build no DLL fills those slots;
 * these pointers to the statically linked variables stand in for them. The variables are
 * declared here without the header, which would make these very references dllimport ones;
 * each holds a function pointer, so void * has its size. */
extern void *gnutls_malloc, *gnutls_realloc, *gnutls_calloc, *gnutls_free, *gnutls_strdup;

void **__imp_gnutls_malloc = &gnutls_malloc;
void **__imp_gnutls_realloc = &gnutls_realloc;
void **__imp_gnutls_calloc = &gnutls_calloc;
void **__imp_gnutls_free = &gnutls_free;
void **__imp_gnutls_strdup = &gnutls_strdup;
