// The runtime library looks up the namespace table by this global name; it is
// defined once here, from the table generated with the service.
#include "roroDuvovoVerizovHttpBinding.nsmap"
