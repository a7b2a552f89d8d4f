// Only the type that OpenSSL's headers name in declarations the image never calls.
#pragma once

typedef long long time_t;
