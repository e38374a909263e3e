# zeln_gsoap_generate(<side> <out_dir> <sources_var>)
#
# Generates the gSOAP binding of the message push service from
# service/soap/roroduvovoverizov.wsdl into <out_dir>: wsdl2h writes the annotated
# header, soapcpp2 the serialisers and, for <side> CLIENT, the proxy class
# roroDuvovoVerizovHttpBindingProxy or, for <side> SERVER, the service class
# roroDuvovoVerizovHttpBindingService. Sets <sources_var> to the .cpp files to compile.
# The generated files stay in the build tree; they are never committed.
find_program(ZELN_WSDL2H wsdl2h REQUIRED)
find_program(ZELN_SOAPCPP2 soapcpp2 REQUIRED)
pkg_check_modules(GSOAPSSL REQUIRED IMPORTED_TARGET gsoapssl++)
pkg_check_modules(GSOAP REQUIRED IMPORTED_TARGET gsoap++)

set(ZELN_SOAP_DIR ${CMAKE_CURRENT_LIST_DIR})

function(zeln_gsoap_generate side out_dir sources_var)
  if(side STREQUAL "CLIENT")
    set(flag -C)
    set(class_file soaproroDuvovoVerizovHttpBindingProxy)
  elseif(side STREQUAL "SERVER")
    set(flag -S)
    set(class_file soaproroDuvovoVerizovHttpBindingService)
  else()
    message(FATAL_ERROR "zeln_gsoap_generate: side must be CLIENT or SERVER")
  endif()
  set(wsdl ${ZELN_SOAP_DIR}/roroduvovoverizov.wsdl)
  set(typemap ${ZELN_SOAP_DIR}/typemap.dat)
  set(header ${out_dir}/roroduvovoverizov.h)
  set(outputs
    ${out_dir}/soapC.cpp ${out_dir}/soapH.h ${out_dir}/soapStub.h
    ${out_dir}/${class_file}.cpp ${out_dir}/${class_file}.h
    ${out_dir}/roroDuvovoVerizovHttpBinding.nsmap)
  # -s: plain char* strings, the nullable strings the service carries.
  # -j: proxy and service classes that hold a context pointer.
  # -x -L -w: no sample messages, no library stubs, no WSDL/schema copies.
  add_custom_command(
    OUTPUT ${header} ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND ${ZELN_WSDL2H} -s -x -t ${typemap} -o ${header} ${wsdl}
    COMMAND ${ZELN_SOAPCPP2} -j ${flag} -x -L -w -d ${out_dir} -I/usr/share/gsoap/import ${header}
    DEPENDS ${wsdl} ${typemap}
    COMMENT "Generating the ${side} SOAP binding of roroDuvovoVerizov"
    VERBATIM)
  set_source_files_properties(${out_dir}/soapC.cpp ${out_dir}/${class_file}.cpp
    PROPERTIES GENERATED TRUE COMPILE_OPTIONS "-w")
  set(${sources_var} ${out_dir}/soapC.cpp ${out_dir}/${class_file}.cpp PARENT_SCOPE)
endfunction()
