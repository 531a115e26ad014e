<?xml version="1.0" encoding="UTF-8"?>
<!-- Renders a result document (from a query-string request or a SOAP answer) as HTML tables:
     one table per TABLE element, one row per ROW, one column per element of the first ROW. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8" indent="yes"/>

<xsl:template match="/">
  <html>
  <head><title>Result</title><link rel="stylesheet" href="kshstyle.css"/></head>
  <body>
    <xsl:for-each select="//*[local-name()='error' or local-name()='faultstring']">
      <p class="error"><xsl:value-of select="."/></p>
    </xsl:for-each>
    <xsl:apply-templates select="//*[local-name()='TABLE']"/>
    <xsl:if test="not(//*[local-name()='TABLE']) and not(//*[local-name()='error' or local-name()='faultstring'])">
      <p>No result.</p>
    </xsl:if>
  </body>
  </html>
</xsl:template>

<xsl:template match="*[local-name()='TABLE']">
  <h2>
    <xsl:value-of select="@name"/>
    <xsl:if test="@handle"> (handle <xsl:value-of select="@handle"/>)</xsl:if>
  </h2>
  <xsl:variable name="rows" select="*[local-name()='DATA']/*[local-name()='ROW']"/>
  <xsl:choose>
    <xsl:when test="$rows">
      <table>
        <tr>
          <xsl:for-each select="$rows[1]/*">
            <th><xsl:value-of select="local-name()"/></th>
          </xsl:for-each>
        </tr>
        <xsl:for-each select="$rows">
          <tr>
            <xsl:for-each select="*">
              <td>
                <xsl:if test="@dt='number'"><xsl:attribute name="class">number</xsl:attribute></xsl:if>
                <xsl:value-of select="."/>
              </td>
            </xsl:for-each>
          </tr>
        </xsl:for-each>
      </table>
      <p class="hint"><xsl:value-of select="count($rows)"/> rows</p>
    </xsl:when>
    <xsl:otherwise><p>No rows.</p></xsl:otherwise>
  </xsl:choose>
</xsl:template>
</xsl:stylesheet>
