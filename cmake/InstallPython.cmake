# SPDX-License-Identifier: MIT
# Run by cmake --install (component python): puts the binding where the system's Python finds it
# for the install's prefix, the first entry of its search path under the prefix
# (/usr/lib/python3/dist-packages for /usr, /usr/local/lib/python3.X/dist-packages for
# /usr/local); for a prefix it does not search, <prefix>/lib/python3/site-packages, and says so.
# QUILLON_PYTHON_DIR chooses (absolute, or relative to the prefix).
# In: quillon_python (the interpreter), quillon_python_package (python/quillon),
#     quillon_python_version_file (the generated _version.py), quillon_python_dir (the choice).
set(prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/+$" "" prefix "${prefix}")
set(dir "${quillon_python_dir}")
set(searched TRUE)
if(dir STREQUAL "")
  execute_process(COMMAND "${quillon_python}" -c "import sys\nfor p in sys.path: print(p)"
                  OUTPUT_VARIABLE entries RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0)
    string(REPLACE "\n" ";" entries "${entries}")
    foreach(entry IN LISTS entries)
      string(FIND "${entry}" "${prefix}/" at)
      if(at EQUAL 0)
        string(LENGTH "${prefix}/" skip)
        string(SUBSTRING "${entry}" ${skip} -1 rest)
        if(rest MATCHES "^lib[^/]*/python[^/]*/(site|dist)-packages$")
          set(dir "${entry}")
          break()
        endif()
      endif()
    endforeach()
  endif()
  if(dir STREQUAL "")
    set(dir "${prefix}/lib/python3/site-packages")
    set(searched FALSE)
  endif()
elseif(NOT IS_ABSOLUTE "${dir}")
  set(dir "${prefix}/${dir}")
endif()
file(INSTALL DESTINATION "${dir}" TYPE DIRECTORY FILES "${quillon_python_package}"
     PATTERN "__pycache__" EXCLUDE PATTERN "*.pyc" EXCLUDE PATTERN "_version.py" EXCLUDE)
file(INSTALL DESTINATION "${dir}/quillon" TYPE FILE FILES "${quillon_python_version_file}")
if(NOT searched)
  message(STATUS "The Python binding is in ${dir}, which ${quillon_python} does not search: "
                 "PYTHONPATH=${dir} python3 ... (or pip install ./python)")
endif()
