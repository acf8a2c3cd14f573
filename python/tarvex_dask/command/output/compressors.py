"""The compressors of the results' chunks: the names and levels that
--compressor takes, and the numcodecs codec of each."""

import numcodecs

# What --compressor offers: NAME or NAME:LEVEL. The Blosc ones shuffle the
# bytes of each float32 first, as zarr's default (blosc-lz4:5) does.
BLOSC = ("lz4", "lz4hc", "blosclz", "zstd", "zlib")
LEVELS = {
    **{f"blosc-{name}": (range(0, 10), 5) for name in BLOSC},
    "zstd": (range(-5, 23), 1),
    "zlib": (range(0, 10), 1),
    "none": (range(0, 1), 0),
}
# The codecs and levels that benchmarks/compressors.py compares.
COMPRESSORS = (
    "none",
    "blosc-lz4:1",
    "blosc-lz4:5",
    "blosc-lz4:9",
    "blosc-lz4hc:5",
    "blosc-blosclz:5",
    "blosc-zstd:1",
    "blosc-zstd:3",
    "blosc-zstd:5",
    "blosc-zlib:1",
    "zstd:1",
    "zstd:3",
    "zlib:1",
)
DEFAULT_COMPRESSOR = "blosc-lz4:5"


def parse_compressor(text):
    """NAME or NAME:LEVEL of --compressor, as 'NAME:LEVEL'; ValueError says what is wrong."""
    name, _, level = text.partition(":")
    if name not in LEVELS:
        raise ValueError(f"unknown compressor {name!r}; choose one of {', '.join(LEVELS)}")
    levels, default = LEVELS[name]
    try:
        level = int(level) if level else default
    except ValueError:
        level = None
    if level not in levels:
        raise ValueError(
            f"{name} takes a level from {levels.start} to {levels.stop - 1}, got {text.partition(':')[2]!r}"
        )
    return f"{name}:{level}"


def compressor_named(text):
    """The numcodecs codec of 'NAME:LEVEL' (or NAME), None for none."""
    name, _, level = parse_compressor(text).partition(":")
    level = int(level)
    if name == "none":
        return None
    if name.startswith("blosc-"):
        return numcodecs.Blosc(cname=name[len("blosc-") :], clevel=level, shuffle=numcodecs.Blosc.SHUFFLE)
    return numcodecs.Zstd(level=level) if name == "zstd" else numcodecs.Zlib(level=level)
