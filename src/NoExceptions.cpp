// The throws of the C++ library, as the program built without exceptions
// (as it ships) has them: it catches none, so each one ends the program with
// abort(), as an uncaught exception ends it there. The library's own throws
// would bring its exceptions' classes, their messages' formatting and, for
// those classes' strings, its random_device: some 10 kB of the phone's file,
// for what only ever ends the program the same way. And as every throw first
// allocates its exception, that allocation is the end: the library's pool
// for exceptions, which it would take from the heap at the start (some
// 70 kB, a page of it touched), is never made.
#include <cstddef>
#include <cstdlib>

#if defined(__GLIBCXX__)
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl50-cpp,cert-dcl51-cpp,cert-dcl58-cpp):
// the library's and the C++ ABI's own names, of which these are the program's.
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
void __throw_invalid_argument(const char * /*message*/)
{
	abort();
}
void __throw_length_error(const char * /*message*/)
{
	abort();
}
void __throw_logic_error(const char * /*message*/)
{
	abort();
}
void __throw_out_of_range(const char * /*message*/)
{
	abort();
}
void __throw_out_of_range_fmt(const char * /*format*/, ...)
{
	abort();
}
} // namespace std

extern "C" {
void *__cxa_allocate_exception(std::size_t /*size*/) noexcept
{
	abort();
}
void *__cxa_allocate_dependent_exception() noexcept
{
	abort();
}
// Only ever given what the two above would have allocated.
void __cxa_free_exception(void * /*exception*/) noexcept
{
	abort();
}
void __cxa_free_dependent_exception(void * /*exception*/) noexcept
{
	abort();
}
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl50-cpp,cert-dcl51-cpp,cert-dcl58-cpp)

// As the library's own, which has no handler to call either: a block of at
// least a byte, or the end of the program; given back as the library's are.
void *operator new(std::size_t size)
{
	void *block = std::malloc(size != 0 ? size : 1);
	if (block == nullptr)
		abort();
	return block;
}
void operator delete(void *block) noexcept
{
	std::free(block);
}
void operator delete(void *block, std::size_t /*size*/) noexcept
{
	std::free(block);
}
#endif
