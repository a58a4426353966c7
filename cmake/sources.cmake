# The sources of each library of the build, for the main project and for the
# fuzz targets' project alike. Set ENGINE_ROOT to the repository root first.
#   ENGINE_GGML_SOURCES       the tensor library; its kernel levels are plain
#                             everywhere, AVX2 and AVX-512 in x86-64 builds
#                             (their functions carry their own target
#                             attributes; the files need no flags)
#   ENGINE_GGML_KERNELS_X86   1 in x86-64 builds, else 0 (GGML_KERNELS_X86)
#   ENGINE_UTILS_SOURCES      the utilities
#   ENGINE_MODELS_SOURCES     the model families, the driver and the entry logic
#   ENGINE_TOOLKIT_SOURCES    the text and checkpoint libraries (tokenizers,
#                             text streams, sidecars, safetensors, conversion
#                             and quantization plans), which read JSON
file(GLOB ENGINE_GGML_SOURCES CONFIGURE_DEPENDS ${ENGINE_ROOT}/src/ggml/*.cpp ${ENGINE_ROOT}/src/ggml/ops/*.cpp
     ${ENGINE_ROOT}/src/ggml/kernels/*.cpp ${ENGINE_ROOT}/src/ggml/kernels/plain/*.cpp)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(ENGINE_GGML_KERNELS_X86 1)
  file(GLOB ENGINE_GGML_X86_SOURCES CONFIGURE_DEPENDS ${ENGINE_ROOT}/src/ggml/kernels/avx2/*.cpp
       ${ENGINE_ROOT}/src/ggml/kernels/avx512/*.cpp)
  list(APPEND ENGINE_GGML_SOURCES ${ENGINE_GGML_X86_SOURCES})
else()
  set(ENGINE_GGML_KERNELS_X86 0)
endif()
file(GLOB ENGINE_UTILS_SOURCES CONFIGURE_DEPENDS ${ENGINE_ROOT}/src/utils/*.cpp)
file(GLOB ENGINE_MODELS_SOURCES CONFIGURE_DEPENDS ${ENGINE_ROOT}/src/models/*.cpp)
list(APPEND ENGINE_MODELS_SOURCES ${ENGINE_ROOT}/src/driver.cpp ${ENGINE_ROOT}/src/cli.cpp)
file(GLOB ENGINE_TOOLKIT_SOURCES CONFIGURE_DEPENDS ${ENGINE_ROOT}/src/text/*.cpp
     ${ENGINE_ROOT}/src/checkpoint/*.cpp)
