// SPDX-License-Identifier: MIT
// The reference of `quillon sfs info`: a plain C program that streams a file through libdeflate's
// CRC-32 (every byte read and checked once, as the image parser must) and prints the result.
#include <libdeflate.h>
#include <stdio.h>

int main(int argc, char** argv) {
    static unsigned char buffer[1 << 16];
    FILE* file = argc == 2 ? fopen(argv[1], "rb") : NULL;
    if (file == NULL) return 2;
    unsigned long long total = 0;
    unsigned crc = 0;
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) {
        crc = libdeflate_crc32(crc, buffer, n);
        total += n;
    }
    const int failed = ferror(file);
    fclose(file);
    printf("%llu bytes, CRC-32 %08x\n", total, crc);
    return failed ? 1 : 0;
}
