// libZelvoSource.so is the whole of the internal static library (linked
// whole-archive); this unit only gives the shared library target a source.
