#include "th-lock.h"

#include <openssl/crypto.h>

// OpenSSL 3 locks its own data: CRYPTO_num_locks() is 1 and
// CRYPTO_set_locking_callback() is a compatibility macro that does nothing.
// The call is kept so that INIT still "installs the callbacks" before it
// starts the load generators, and so that nothing here can swap a lock set
// under another connection's running generators.
void init_ssl_locks() {
    CRYPTO_set_locking_callback(nullptr);
}
