// zeln_keyhost: started by the client, one end of a socket as descriptor 3.
#include "keyhost/keyhost.h"
#include "keyhost/keyprotocol.h"

#include <cstdlib>

// Ends without the exit handlers: the client has finalised the module by now (or is
// gone), and what the module and its crypto library would tidy at exit only holds up
// the end of the key read, which waits for this process to end.
int main() {
    std::_Exit(keyhost::serve(keyhost::kSocketFd));
}
