// The library wine_seams_check.cpp loads.
extern "C" __declspec(dllexport) int maro_answer() { return 42; }
