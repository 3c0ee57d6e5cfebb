// The one source of kelvo_test_pch and kelvo_lib_pch, whose precompiled
// headers the tests and the libraries reuse (see kelvo.cmake). Empty.
