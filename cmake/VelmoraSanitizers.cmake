# VELMORA_SANITIZE=address  -> ASan + UBSan
# VELMORA_SANITIZE=thread   -> TSan
set(VELMORA_SANITIZE "" CACHE STRING "Sanitizer build: empty, address or thread")

if(VELMORA_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
elseif(VELMORA_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(NOT VELMORA_SANITIZE STREQUAL "")
    message(FATAL_ERROR "Unknown VELMORA_SANITIZE value '${VELMORA_SANITIZE}'")
endif()
