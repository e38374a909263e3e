// zeln_keyhost: started by the client, one end of a socket as descriptor 3.
#include "keyhost/keyhost.h"
#include "keyhost/keyprotocol.h"

int main() {
    return keyhost::serve(keyhost::kSocketFd);
}
