# Makes one manual page: IN with @DMI_PRODUCT_VERSION@ replaced by VERSION,
# written to OUT.
set(DMI_PRODUCT_VERSION ${VERSION})
configure_file(${IN} ${OUT} @ONLY)
