// Placeholder until the compressor lands.
#include "oxz.h"
#include <cstdlib>
void compressStream(int, int, uint32_t) { abort(); }
int close_stream(int) { abort(); }
void oxz_error(int, int, const char *, ...) { abort(); }
