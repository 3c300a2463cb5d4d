// The throws of the C++ library, as the program built without exceptions
// (as it ships) has them: it catches none, so each one ends the program with
// abort(), as an uncaught exception ends it there. The library's own throws
// would bring its exceptions' classes, their messages' formatting and, for
// those classes' strings, its random_device: a seventh of the phone's file
// beyond the floor, for what only ever ends the program the same way.
#include <cstddef>
#include <cstdlib>

#if defined(__GLIBCXX__)
namespace std {
void __throw_bad_alloc()
{
	abort();
}
void __throw_bad_array_new_length()
{
	abort();
}
void __throw_bad_function_call()
{
	abort();
}
void __throw_invalid_argument(const char *)
{
	abort();
}
void __throw_length_error(const char *)
{
	abort();
}
void __throw_logic_error(const char *)
{
	abort();
}
void __throw_out_of_range(const char *)
{
	abort();
}
void __throw_out_of_range_fmt(const char *, ...)
{
	abort();
}
} // namespace std

// As the library's own, which has no handler to call either: a block of at
// least a byte, or the end of the program.
void *operator new(std::size_t size)
{
	void *block = std::malloc(size != 0 ? size : 1);
	if (block == nullptr)
		abort();
	return block;
}
#endif
