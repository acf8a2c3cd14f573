/*
 * Builds a table of indices rather than of values, so one table serves every line of a pass. The
 * unextended middle is filled first, because the wrapping and reflecting modes extend it by
 * copying entries already in the table.
 */
#include "engine/passes/lineSources.h"

#include <stdexcept>
#include <string>

std::vector<int64_t> lineSources(int64_t length, int64_t before, int64_t after, int mode) {
    std::vector<int64_t> at(before + length + after);
    // Both pointers are fixed here, so the loops below can use up before and after as counters.
    int64_t *first = at.data() + before, *last = first + length;
    for (int64_t i = 0; i < length; ++i)
        first[i] = i;
    // Mirror skips the end value, which with a single value would start source outside the line;
    // nearest gives index 0 throughout.
    if (length == 1 && mode == mirror)
        mode = nearest;
    int64_t *source, *target;
    switch (mode) {
        case nearest:
            for (int64_t i = 0; i < before; ++i)
                at[i] = 0;
            for (int64_t i = 0; i < after; ++i)
                last[i] = length - 1;
            break;
        case wrap:
        case gridWrap:
            source = last - 1;
            target = first - 1;
            // Once before exceeds length, source runs into entries just written: length 3 and
            // before 4 give 2 0 1 2, then the line.
            while (before--)
                *target-- = *source--;
            source = first;
            target = last;
            while (after--)
                *target++ = *source++;
            break;
        case reflect:
        case mirror: {
            // Reversed at each end, mirror without repeating the end value; then,
            // past one length, the values already copied, outward.
            const int64_t skip = mode == mirror ? 1 : 0;
            source = first + skip;
            target = first - 1;
            for (; before && source < last; --before)
                *target-- = *source++;
            source = last - 1 - skip;
            // Continues outward with the direction turned: for length 3 and before 5, reflect
            // gives 1 2 2 1 0 and mirror 1 0 1 2 1.
            while (before--)
                *target-- = *source--;
            source = last - 1 - skip;
            target = last;
            for (; after && source >= first; --after)
                *target++ = *source--;
            source = first + skip;
            while (after--)
                *target++ = *source++;
            break;
        }
        case constant:
        case gridConstant:
            for (int64_t i = 0; i < before; ++i)
                at[i] = -1;
            for (int64_t i = 0; i < after; ++i)
                last[i] = -1;
            break;
        default:
            throw std::invalid_argument(
                "correlate1d(): mode must be one of SciPy's extension codes 0 to 6, got "
                + std::to_string(mode));
    }
    return at;
}
