// The source of the product's precompiled header target (CMakeLists.txt): it compiles nothing of its own.
