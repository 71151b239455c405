// OpenSSL's locking for the load-generator threads.
#pragma once

void init_ssl_locks();
