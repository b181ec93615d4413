# Precompiled headers shared by many targets.
#
# Most of what a unit of this project costs the compiler before its own code is the standard library,
# GoogleTest and the Qt Widgets headers. They are parsed once per kind of target into a precompiled
# header held by a small object library of its own (vel_pch_<kind>[_qt]), and every library, test,
# fuzz and benchmark program of that kind reuses it. A precompiled header is only valid for units
# compiled with the same options and macros as the one that made it, so the kinds follow the option
# sets of cmake/Velastro.cmake:
#   lib    libraries and fuzz targets: the project's warnings;
#   test   test programs: the project's warnings and the tests' optimisation (VEL_TEST_OPT), GoogleTest;
#   bench  benchmark programs: the project's warnings and VEL_BENCH_OPT;
#   replay the fuzz targets' corpus replays: the project's warnings and VEL_REPLAY_OPT;
# and each kind has a second header with the Qt Widgets headers for the targets that use Qt (their
# macros and -fPIC differ). A target whose own options make a header unusable (a macro the headers
# test, such as _LARGEFILE64_SOURCE from a pkg-config flag) compiles the same headers as text instead:
# GCC says so with an "invalid-pch" warning, which is not turned into an error.

option(VELASTRO_PCH "Compile shared headers once per kind of target (precompiled headers)" ON)

# Headers used by most units of the project. Only standard C++ headers: the POSIX and C headers are
# small and would bring their global names into every unit.
set(VEL_PCH_STD
  <algorithm> <array> <atomic> <charconv> <chrono> <condition_variable> <cstddef> <cstdint>
  <exception> <filesystem> <fstream> <functional> <future> <limits> <map> <memory> <mutex>
  <optional> <random> <set> <span> <sstream> <stdexcept> <stop_token> <string> <string_view>
  <thread> <tuple> <unordered_map> <unordered_set> <utility> <variant> <vector>)
set(VEL_PCH_TEST <gtest/gtest.h>)
# The Qt Widgets headers most windows include (QtTest stays out: its macros name each test folder).
set(VEL_PCH_QT
  <QApplication> <QCheckBox> <QComboBox> <QDialog> <QFrame> <QGridLayout> <QHBoxLayout> <QImage>
  <QKeyEvent> <QLabel> <QLineEdit> <QListWidget> <QMenu> <QPainter> <QPlainTextEdit> <QPointer>
  <QProgressBar> <QPushButton> <QScrollArea> <QTimer> <QVBoxLayout> <QWidget>)

# vel_usa_qt(out target): ON when one of the target's libraries, or a library they pass on to their
# users (not $<LINK_ONLY:...>), is a Qt module: such targets compile with Qt's macros and -fPIC.
# Call it after the target's target_link_libraries.
function(vel_usa_qt out target)
  get_target_property(_da_vedere ${target} LINK_LIBRARIES)
  if(NOT _da_vedere)
    set(_da_vedere)
  endif()
  set(_visti)
  set(_qt OFF)
  while(_da_vedere)
    list(POP_FRONT _da_vedere _t)
    if(_t IN_LIST _visti OR _t MATCHES "^\\$<LINK_ONLY:")
      continue()
    endif()
    list(APPEND _visti "${_t}")
    if(_t MATCHES "^Qt[0-9]*::")
      set(_qt ON)
      break()
    endif()
    if(TARGET "${_t}")
      get_target_property(_alias "${_t}" ALIASED_TARGET)
      if(_alias)
        list(APPEND _da_vedere "${_alias}")
        continue()
      endif()
      get_target_property(_dip "${_t}" INTERFACE_LINK_LIBRARIES)
      if(_dip)
        list(APPEND _da_vedere ${_dip})
      endif()
    endif()
  endwhile()
  set(${out} ${_qt} PARENT_SCOPE)
endfunction()

# The hosts: small object libraries of the top directory, built only when a target reuses their header.
# Made here, after the project's global options (cmake/Velastro.cmake) and before any directory adds
# its own, so that they compile with exactly the options every target of their kind starts from.
if(VELASTRO_PCH)
  set(_vel_pch_src "${PROJECT_BINARY_DIR}/generated/pch/vel_pch.cpp")
  file(CONFIGURE OUTPUT "${_vel_pch_src}" CONTENT "// Holds a precompiled header shared by the targets of one kind.\n")
  foreach(_tipo lib test bench replay)
    foreach(_qt "" _qt)
      set(_host vel_pch_${_tipo}${_qt})
      add_library(${_host} OBJECT EXCLUDE_FROM_ALL "${_vel_pch_src}")
      set_target_properties(${_host} PROPERTIES UNITY_BUILD OFF)
      set(_uso fmt::fmt)  # every target links the base library, which passes on fmt's macro
      set(_intestazioni ${VEL_PCH_STD})
      if(_tipo STREQUAL "lib")
        target_compile_options(${_host} PRIVATE ${VEL_WARNINGS})
      elseif(_tipo STREQUAL "test")
        target_compile_options(${_host} PRIVATE ${VEL_WARNINGS} ${VEL_TEST_OPT})
        list(APPEND _uso GTest::gtest GTest::gmock)
        list(APPEND _intestazioni ${VEL_PCH_TEST})
      elseif(_tipo STREQUAL "bench")
        target_compile_options(${_host} PRIVATE ${VEL_WARNINGS} ${VEL_BENCH_OPT})
      else()
        target_compile_options(${_host} PRIVATE ${VEL_WARNINGS} ${VEL_REPLAY_OPT})
      endif()
      if(_qt)
        list(APPEND _uso Qt6::Widgets)
        list(APPEND _intestazioni ${VEL_PCH_QT})
      endif()
      # Named only when found: a build without tests has no GoogleTest, and its test hosts stay unused.
      list(TRANSFORM _uso REPLACE "^(.+)$" "$<TARGET_NAME_IF_EXISTS:\\1>")
      target_link_libraries(${_host} PRIVATE ${_uso})
      target_precompile_headers(${_host} PRIVATE ${_intestazioni})
    endforeach()
  endforeach()
endif()

# vel_pch(target kind): the target reuses the shared precompiled header of its kind (lib, test, bench,
# replay).
# Call it after the target's target_link_libraries: its libraries tell whether it uses Qt.
function(vel_pch target kind)
  if(NOT VELASTRO_PCH)
    return()
  endif()
  vel_usa_qt(_qt ${target})
  set(_host vel_pch_${kind})
  if(_qt)
    string(APPEND _host _qt)
  endif()
  if(NOT TARGET ${_host})
    message(FATAL_ERROR "vel_pch: unknown kind ${kind}")
  endif()
  target_precompile_headers(${target} REUSE_FROM ${_host})
  # Where a target's own macros make the header unusable, GCC parses the headers as text instead.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-error=invalid-pch)
  endif()
endfunction()

# ccache caches a unit that uses a precompiled header only when allowed to leave the header's macros
# and __DATE__/__TIME__ out of its hash (it hashes the header's file instead); without that, every
# such unit goes straight to the compiler. The setting is passed to each call.
if(VELASTRO_PCH AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(CMAKE_CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND}" -E env CCACHE_SLOPPINESS=pch_defines,time_macros ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()
