// The one source of each shared precompiled-header target (see VaxoPrecompile.cmake).
