# embed_texts(OUT_CPP NAMESPACE ns NAME=file ...): turns text files into `extern const std::string_view`
# constants at build time, so page scripts and pages live as readable files in the tree but ship inside
# the program. Each NAME becomes `ns::NAME`; the bytes are copied exactly.
function(embed_texts out_cpp)
  cmake_parse_arguments(E "" "NAMESPACE" "FILES" ${ARGN})
  set(deps)
  set(args)
  foreach(pair IN LISTS E_FILES)
    string(REPLACE "=" ";" kv "${pair}")
    list(GET kv 0 name)
    list(GET kv 1 file)
    get_filename_component(abs "${file}" ABSOLUTE)
    list(APPEND deps "${abs}")
    list(APPEND args "${name}=${abs}")
  endforeach()
  add_custom_command(
    OUTPUT "${out_cpp}"
    COMMAND ${CMAKE_COMMAND} -DOUT=${out_cpp} -DNS=${E_NAMESPACE} "-DITEMS=${args}"
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_run.cmake
    DEPENDS ${deps} ${PROJECT_SOURCE_DIR}/cmake/embed_run.cmake
    COMMENT "Embedding ${E_NAMESPACE} texts"
    VERBATIM)
endfunction()

# concat_texts(OUT file...): one script from page pieces, in the given order (see concat_run.cmake).
function(concat_texts out)
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} "-DFILES=${ARGN}" -P ${PROJECT_SOURCE_DIR}/cmake/concat_run.cmake
    DEPENDS ${ARGN} ${PROJECT_SOURCE_DIR}/cmake/concat_run.cmake
    COMMENT "Assembling ${out}"
    VERBATIM)
endfunction()
