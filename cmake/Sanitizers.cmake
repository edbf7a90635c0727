# PULSEVANE_SANITIZE=address builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer; =thread builds with ThreadSanitizer.
if(PULSEVANE_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(PULSEVANE_SANITIZE STREQUAL "thread")
  # Asio uses std::atomic_thread_fence, which TSan does not model; its
  # synchronisation goes through mutexes that TSan does see.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT PULSEVANE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "PULSEVANE_SANITIZE must be empty, 'address' or 'thread'")
endif()
