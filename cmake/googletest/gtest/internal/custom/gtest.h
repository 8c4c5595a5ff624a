// GoogleTest's own point of customisation, which its sources (gtest.cc,
// gtest-death-test.cc) include after gtest-port.h has settled the platform's
// features; tests/CMakeLists.txt puts this file first on their include path
// when GoogleTest is built from its sources. It stands in for GoogleTest's
// empty one.
//
// It turns off the streaming of test results to a socket
// (--gtest_stream_result_to), which the tests never use: its getaddrinfo()
// makes every static link of the tests (the boards' builds) warn that the
// call would need glibc's shared libraries at run time. gtest-port.h sets the
// macro unconditionally, so it can only be changed here, after it.
#ifndef UART_SETUP_GTEST_CUSTOM_GTEST_H
#define UART_SETUP_GTEST_CUSTOM_GTEST_H

#undef GTEST_CAN_STREAM_RESULTS_
#define GTEST_CAN_STREAM_RESULTS_ 0

#endif
