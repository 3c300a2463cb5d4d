# Build with the Android NDK: its own toolchain file, found through
# ANDROID_NDK_HOME (checked by the top CMakeLists.txt before it gets here).
include("$ENV{ANDROID_NDK_HOME}/build/cmake/android.toolchain.cmake")
