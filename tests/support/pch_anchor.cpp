// The precompiled header of the test programs is made with this empty source (tests/CMakeLists.txt).
