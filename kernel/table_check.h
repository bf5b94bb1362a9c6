/*
 * The pair-table check that the modules make before every call: whether
 * every entry the kernel reads is -1 or an atom number below natom.  Here
 * so that the module's check and its threaded form run the same scan.
 */
#ifndef TESSARADYN_TABLE_CHECK_H
#define TESSARADYN_TABLE_CHECK_H

#include <stdint.h>
#include <string.h>

namespace tessaradyn {

enum { kCheckBlockRows = 64 };

/* Flags pair_rows_valid() needs for `rows` rows. */
constexpr int64_t pair_check_flags(int64_t rows) {
    return rows + (rows + kCheckBlockRows - 1) / kCheckBlockRows;
}

/*
 * Rows [first, end) of a column-major table of nlj rows and width columns.
 * The table is scanned a column at a time, with one flag per row that is
 * still open (has met no -1 yet) and one per block of rows that still has
 * an open row, so that closed blocks are not read at all.  A row-by-row
 * scan would stride across the whole table for every entry and cost a good
 * part of the kernel's own time.  flags: pair_check_flags(end - first)
 * bytes.  Counts and positions are 64-bit: natom + kCheckBlockRows - 1 does
 * not fit 32 bits for the largest natom.
 */
inline bool pair_rows_valid(const int32_t *pairs, int64_t natom, int64_t nlj, int64_t width,
                            int64_t first, int64_t end, unsigned char *flags) {
    const int64_t rows = end - first;
    const int64_t nblocks = (rows + kCheckBlockRows - 1) / kCheckBlockRows;
    unsigned char *open_rows = flags;
    unsigned char *open_blocks = flags + rows;
    unsigned bad = 0, any_open = 1;

    memset(flags, 1, (size_t)pair_check_flags(rows));
    for (int64_t m = 0; m < width && any_open; ++m) {
        const int32_t *column = pairs + m * nlj + first;
        any_open = 0;
        for (int64_t b = 0; b < nblocks; ++b) {
            const int32_t *entries = column + b * kCheckBlockRows;
            unsigned char *open_row = open_rows + b * kCheckBlockRows;
            const int nrows =
                b == nblocks - 1 ? (int)(rows - b * kCheckBlockRows) : (int)kCheckBlockRows;
            unsigned block_open = 0;
            if (!open_blocks[b])
                continue;
            /* Branch-free so that the compiler can vectorise it; -1 is the
               largest unsigned value, every other bad entry is >= natom. */
            for (int r = 0; r < nrows; ++r) {
                const unsigned j = (unsigned)entries[r];
                const unsigned open = open_row[r] & (j != 0xffffffffu);
                bad |= open & (j >= (unsigned)natom);
                open_row[r] = (unsigned char)open;
                block_open |= open;
            }
            open_blocks[b] = (unsigned char)block_open;
            any_open |= block_open;
        }
    }
    return bad == 0;
}

}  // namespace tessaradyn

#endif /* TESSARADYN_TABLE_CHECK_H */
